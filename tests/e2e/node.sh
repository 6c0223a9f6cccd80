#!/usr/bin/env bash
# The test node: Debian's nginx with our stand-in detection module, set up in
# a directory that is bound over /etc/nginx inside a private mount namespace,
# so the host's nginx and /etc/nginx are never touched.
#
#   node.sh prepare DIR [BUILD_DIR [CONF]]
#                                     lay out DIR as the node's /etc/nginx, with
#                                     CONF (default tests/nginx/nginx.conf) as
#                                     its nginx.conf
#   node.sh enter DIR CMD [ARGS...]   run CMD in a private mount namespace
#                                     with DIR bound over /etc/nginx
#
# DIR after prepare:
#   nginx.conf proxy_params mime.types the node's configuration
#   modules/                          the module built in BUILD_DIR
#   modules-enabled/                  a file that loads it (for Debian's
#                                     stock nginx.conf, which includes these)
#   sites-enabled/ certs/             the agent's site files; certificates
#   challenge_pages/ forbidden_pages/ the agent's pages
#   run/ logs/ temp/                  pid file, error and access logs, temp files
#   bin/nginx                         a wrapper that records each nginx command
#                                     line in logs/nginx-calls.log, then runs nginx
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"

usage() {
  sed -n '6,11p' "${BASH_SOURCE[0]}" >&2
  exit 2
}

prepare() {
  local dir="$1" build="${2:-${SITEAGENT_BUILD_DIR:-$ROOT/build}}"
  local conf="${3:-$HERE/../nginx/nginx.conf}"
  local module="$build/ngx_http_insp_test_module.so"
  local nginx
  nginx="$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v nginx)" || {
    echo "node.sh: nginx is not installed (tools/install-deps)" >&2; exit 1; }
  [[ -f $module ]] || { echo "node.sh: $module not built (tools/build)" >&2; exit 1; }

  mkdir -p "$dir"/{modules,modules-enabled,conf.d,sites-enabled,certs,challenge_pages,forbidden_pages,run,logs,bin}
  mkdir -p "$dir"/temp/{body,proxy,fastcgi,uwsgi,scgi}
  chmod 0755 "$dir"
  cp "$conf" "$dir/nginx.conf"
  cp "$module" "$dir/modules/"
  echo "load_module /etc/nginx/modules/ngx_http_insp_test_module.so;" \
    >"$dir/modules-enabled/50-mod-http-insp-test.conf"
  if [[ -f /etc/nginx/mime.types && ! -e $dir/mime.types ]]; then
    cp /etc/nginx/mime.types "$dir/mime.types"
  elif [[ ! -e $dir/mime.types ]]; then
    printf 'types {\n    text/html html htm;\n    text/plain txt;\n}\n' >"$dir/mime.types"
  fi
  # Debian's proxy_params; its standard lines when the host has none.
  if [[ -f /etc/nginx/proxy_params && ! -e $dir/proxy_params ]]; then
    cp /etc/nginx/proxy_params "$dir/proxy_params"
  elif [[ ! -e $dir/proxy_params ]]; then
    cat >"$dir/proxy_params" <<'PARAMS'
proxy_set_header Host $http_host;
proxy_set_header X-Real-IP $remote_addr;
proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
proxy_set_header X-Forwarded-Proto $scheme;
PARAMS
  fi
  cat >"$dir/bin/nginx" <<WRAPPER
#!/bin/sh
# Records the command line, then runs the real nginx.
echo "\$*" >>/etc/nginx/logs/nginx-calls.log
exec $nginx "\$@"
WRAPPER
  chmod 0755 "$dir/bin/nginx"
}

enter() {
  local dir
  dir="$(cd "$1" && pwd)"
  shift
  exec unshare --mount --propagation private -- /bin/sh -c \
    'mount --make-rprivate / && mount --bind "$0" /etc/nginx && exec "$@"' "$dir" "$@"
}

case "${1:-}" in
  prepare) [[ $# -ge 2 ]] || usage; prepare "${@:2}" ;;
  enter) [[ $# -ge 3 ]] || usage; enter "${@:2}" ;;
  *) usage ;;
esac
