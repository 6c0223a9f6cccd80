# Helpers of the shell tools that run a test node (bench-reload,
# measure-full-sync, demo): source it. The node itself is tests/e2e/node.sh.
# shellcheck shell=bash

TOOLS_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# require_root MESSAGE: exits 1, MESSAGE on standard error, unless run as
# root (the node runs in a private mount namespace).
require_root() {
  [[ $(id -u) -eq 0 ]] || { echo "$1" >&2; exit 1; }
}

# temp_dir VAR TEMPLATE: a new directory (mktemp -d TEMPLATE) in VAR,
# removed when the script exits.
temp_dir() {
  local dir
  dir="$(mktemp -d "$2")"
  printf -v "$1" '%s' "$dir"
  # shellcheck disable=SC2064  # the path is fixed now
  trap "rm -rf '$dir'" EXIT
}

# node_sh prepare DIR BUILD [CONF] | node_sh enter DIR COMMAND...: the test
# node (tests/e2e/node.sh).
node_sh() {
  "$TOOLS_DIR/../tests/e2e/node.sh" "$@"
}

# free_ports N: N distinct free ports, on one line (tools/toolslib.py).
free_ports() {
  python3 "$TOOLS_DIR/toolslib.py" free-ports "$1"
}

# wait_for SECONDS COMMAND...: runs COMMAND every 0.05 s until it succeeds;
# fails when SECONDS pass first.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# listening PORT: something accepts connections on 127.0.0.1:PORT.
listening() {
  bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}
