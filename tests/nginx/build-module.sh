#!/usr/bin/env bash
# Builds the test node's nginx module against Debian's nginx-dev tree.
# Usage: build-module.sh <module dir> <work dir> <output .so>
#
# The configured tree under /usr/share/nginx/src is copied to <work dir> and
# configured once with the flags Debian's nginx was built with (conf_flags)
# plus our module; later runs only recompile the module.
set -euo pipefail
MODULE_DIR="$1"
WORK="$2"
OUT="$3"
SRC=/usr/share/nginx/src
NAME=ngx_http_insp_test_module

if [[ ! -f $SRC/conf_flags ]]; then
  echo "build-module: $SRC/conf_flags not found (install nginx-dev)" >&2
  exit 1
fi

STAMP="$WORK/.configured"
WANT="$(cat "$SRC/conf_flags") --add-dynamic-module=$MODULE_DIR"
if [[ ! -f $STAMP || "$(cat "$STAMP")" != "$WANT" ]]; then
  rm -rf "$WORK"
  mkdir -p "$WORK"
  cp -a "$SRC/." "$WORK/"
  # shellcheck disable=SC1091
  source "$SRC/conf_flags"
  (cd "$WORK" && ./configure "${NGX_CONF_FLAGS[@]}" --add-dynamic-module="$MODULE_DIR" \
     >configure.log 2>&1) || { cat "$WORK/configure.log" >&2; exit 1; }
  printf '%s' "$WANT" >"$STAMP"
fi

make -s -C "$WORK" -f objs/Makefile modules >/dev/null
cp "$WORK/objs/$NAME.so" "$OUT.tmp"
mv -f "$OUT.tmp" "$OUT"
