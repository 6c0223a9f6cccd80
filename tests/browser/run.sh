#!/usr/bin/env bash
# Renders the pages and checks them in headless Chromium.
# Usage: run.sh <render_pages binary> <work dir>
# Exit status 77 (skipped) when Chromium or Node.js is not installed.
set -euo pipefail
RENDER="$1"
WORK="$2"
SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"

if [[ ! -x $CHROMIUM ]]; then
  echo "skipped: $CHROMIUM is not installed (tools/install-deps installs it)"
  exit 77
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "skipped: Node.js and npm are needed to drive the browser"
  exit 77
fi

# playwright-core as pinned by the lock file, installed once per build dir and
# again only when the lock file changes.
mkdir -p "$WORK"
if ! cmp -s "$SRC/package-lock.json" "$WORK/node_modules/.siteagent-package-lock.json"; then
  cp "$SRC/package.json" "$SRC/package-lock.json" "$WORK/"
  (cd "$WORK" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$SRC/package-lock.json" "$WORK/node_modules/.siteagent-package-lock.json"
fi

rm -rf "$WORK/nginx-root"
"$RENDER" "$WORK/nginx-root"
exec node "$SRC/check_pages.mjs" "$WORK/nginx-root" "$WORK"
