#!/usr/bin/env bash
# The daemon as installed: builds the Debian package, extracts it, and runs
# the extracted /usr/sbin/siteagentd the way its extracted unit file says
# systemd would, beside Debian's nginx at Debian's own paths. There is no
# systemd here, so the unit's confinement is emulated from what the unit
# file itself says (the test follows the unit when it changes):
#   CapabilityBoundingSet   setpriv --bounding-set (inheritable and ambient
#                           sets cleared: root keeps what the set allows)
#   NoNewPrivileges         setpriv --no-new-privs
#   ProtectSystem=strict    every mount read-only but /proc, /sys and /dev
#   ReadWritePaths, ReadOnlyPaths, InaccessiblePaths
#                           bind mounts in a mount namespace of the daemon's
#                           own ("-" marks a path that may be missing);
#                           parents first, as systemd orders them
#   ProtectProc             /proc mounted again with hidepid=
#   UMask                   umask
#   ExecStartPre            run first; "+" unconfined, else confined
# (The system call filter, PrivateTmp, PrivateDevices and the rest are not
# emulated.)
#
# Everything runs in private mount, network and pid namespaces: private
# directories are bound over /etc/nginx, /run, /var/log/nginx and
# /var/lib/nginx, the network has only its own loopback, and the host's
# nginx, files and ports are never touched. nginx (Debian's stock
# nginx.conf, changed only as the README tells operators, its default site
# on port 80, the test detection module loaded from modules-enabled) runs as
# plain root, as its own unit would; mgtsim is the management server.
#
# Cases: websites on port 80, on 443 with a certificate and on 8081 are
# accepted and served; a record that nginx refuses is answered with nginx's
# reason; nginx restarted under the running daemon (its pid file recreated),
# then a change is still applied; a process in the daemon's confinement
# cannot connect to /run/systemd/private or the system bus, while the
# daemon's READY=1 reaches /run/systemd/notify.
#
# Usage: tests/installed/run.sh <source-dir> <build-dir>
# Exits 77 (skipped) without root or without what it needs.
set -euo pipefail

if [[ "${1:-}" != --inside && "${1:-}" != --confine ]]; then
  SRC="$(cd "$1" && pwd)"
  BUILD="$(cd "$2" && pwd)"
  skip() { echo "SKIP: $*"; exit 77; }
  [[ "$(id -u)" == 0 ]] || skip "needs root (namespaces, mounts, ports below 1024)"
  for tool in setpriv unshare nsenter dpkg-deb curl openssl ip findmnt python3; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  [[ -x /usr/sbin/nginx && -f /etc/nginx/nginx.conf ]] || skip "Debian's nginx is not installed (tools/install-deps)"
  [[ -d /var/log/nginx && -d /var/lib/nginx ]] || skip "nginx's /var/log/nginx or /var/lib/nginx is missing"
  [[ -f "$BUILD/ngx_http_insp_test_module.so" ]] || skip "the test nginx module is not built"
  cmake --build "$BUILD" --target mgtsim >/dev/null
  unshare -m -n -p -f --mount-proc true 2>/dev/null || skip "cannot create namespaces here"

  T="$(mktemp -d /tmp/siteagent-installed.XXXXXX)"
  trap 'rm -rf "$T"' EXIT
  # Root-owned and not writable by others, like the real directories.
  chmod 0755 "$T"
  DEB="$("$SRC/tools/package" "$BUILD")"
  echo "package: $DEB"
  dpkg-deb -x "$DEB" "$T/pkg"
  status=0
  unshare -m -n -p -f --mount-proc --propagation private -- "$0" --inside "$SRC" "$BUILD" "$T" || status=$?
  exit "$status"
fi

# ---------------------------------------------------------------------------
# The unit's confinement, applied in a mount namespace of its own, then exec
# of the command under setpriv: --confine <T> CMD [ARGS...]
if [[ "$1" == --confine ]]; then
  T="$2"
  shift 2
  U="$T/unit"
  if [[ "$(cat "$U/ProtectSystem")" == strict ]]; then
    findmnt -rn -o TARGET | while read -r mp; do
      case "$mp" in /proc|/proc/*|/sys|/sys/*|/dev|/dev/*) continue ;; esac
      mount -n -o remount,bind,ro "$mp"
    done
  fi
  # "<kind> <path>" lines, a parent before what is under it.
  while read -r kind path; do
    optional=0
    [[ "$path" == -* ]] && { optional=1; path="${path#-}"; }
    if [[ ! -e "$path" && ! -L "$path" ]]; then
      ((optional)) && continue
      echo "confine: $path does not exist" >&2
      exit 1
    fi
    case "$kind" in
      rw) mount -n --bind "$path" "$path" && mount -n -o remount,bind,rw "$path" ;;
      ro) mount -n --bind "$path" "$path" && mount -n -o remount,bind,ro "$path" ;;
      no) if [[ -d "$path" ]]; then mount -n --bind "$T/inaccessible/dir" "$path"
          else mount -n --bind "$T/inaccessible/file" "$path"; fi ;;
    esac
  done <"$U/mounts"
  protect_proc="$(cat "$U/ProtectProc")"
  if [[ -n "$protect_proc" && "$protect_proc" != default ]]; then
    mount -n -t proc -o "hidepid=$protect_proc" proc /proc
  fi
  umask "$(cat "$U/UMask")"
  cd /
  read -r -a setpriv_args <"$U/setpriv"
  exec setpriv "${setpriv_args[@]}" -- "$@"
fi

# ---------------------------------------------------------------------------
# Inside the private namespaces: --inside <source-dir> <build-dir> <T>
SRC="$2"
BUILD="$3"
T="$4"
PKG="$T/pkg"
UNIT="$PKG/lib/systemd/system/siteagentd.service"
PY="$(python3 -c 'import sys; print(sys.executable)')"
PLAIN_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
fail=0
problem() { echo "FAIL: $*" >&2; fail=1; }
fatal() { echo "FAIL: $*" >&2; diagnostics; exit 1; }
# Polls a command every 0.1 s for at most $1 seconds.
wait_for() {
  local limit=$(( $1 * 10 ))
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
not() { ! "$@"; }
diagnostics() {
  echo "--- agent log" >&2; cat "$T/agent.out" "$T/agent.err" >&2 2>/dev/null || true
  echo "--- mgtsim" >&2; cat "$T"/mgt*.out "$T"/mgt*.err >&2 2>/dev/null || true
  echo "--- nginx error.log" >&2; tail -n 20 "$T/log/error.log" >&2 2>/dev/null || true
}

# The unit file, read the way systemd reads it: [Service] assignments, an
# empty one resetting a list; the values the emulation needs go to $T/unit.
mkdir -p "$T/unit"
"$PY" - "$UNIT" "$T/unit" <<'PY' || fatal "cannot read the unit file"
import os, shlex, sys
unit, out = sys.argv[1], sys.argv[2]
lists = {"CapabilityBoundingSet": [], "ReadWritePaths": [], "ReadOnlyPaths": [],
         "InaccessiblePaths": [], "ExecStartPre": [], "ExecStart": []}
single = {"NoNewPrivileges": "no", "ProtectProc": "default", "UMask": "0022", "ProtectSystem": "no",
          "RuntimeDirectory": "", "RuntimeDirectoryMode": "0755"}
section = None
text = open(unit).read().replace("\\\n", " ")
for line in text.splitlines():
    line = line.strip()
    if not line or line[0] in "#;":
        continue
    if line.startswith("["):
        section = line
        continue
    if section != "[Service]" or "=" not in line:
        continue
    key, value = (part.strip() for part in line.split("=", 1))
    if key in ("ExecStartPre", "ExecStart"):
        if value: lists[key].append(value)
        else: lists[key] = []
    elif key in lists:
        if not value:
            lists[key] = []
        elif value.startswith("~"):
            sys.exit(f"{key}={value}: an inverted list is not emulated")
        else:
            lists[key] += shlex.split(value)
    elif key in single:
        single[key] = value
caps = [c.lower().removeprefix("cap_") for c in lists["CapabilityBoundingSet"]]
setpriv = ["--bounding-set=-all" + "".join(",+" + c for c in caps), "--inh-caps=-all", "--ambient-caps=-all"]
if single["NoNewPrivileges"] in ("yes", "true", "on", "1"):
    setpriv.append("--no-new-privs")
def put(name, text):
    with open(os.path.join(out, name), "w") as f:
        f.write(text)
put("setpriv", " ".join(setpriv) + "\n")
put("caps", " ".join(caps) + "\n")
# Mounts in systemd's order: by path (without its "-"), a parent first.
mounts = [(kind, path) for kind, key in
          (("rw", "ReadWritePaths"), ("ro", "ReadOnlyPaths"), ("no", "InaccessiblePaths"))
          for path in lists[key]]
mounts.sort(key=lambda m: m[1].lstrip("-"))
put("mounts", "".join(f"{kind} {path}\n" for kind, path in mounts))
for key, value in single.items():
    put(key, value + "\n")
# Commands: a "+" (full privileges) or "-" prefix, then the words, split as
# systemd splits them, "$$" standing for "$". Other "$" expansions are not
# emulated.
def command(line):
    prefix = ""
    while line and line[0] in "+-@:!":
        prefix += line[0]
        line = line[1:]
    words = shlex.split(line)
    for w in words:
        if "$" in w.replace("$$", ""):
            sys.exit(f"{line}: variable expansion is not emulated")
    return prefix, [w.replace("$$", "$") for w in words]
for name, key in (("pre", "ExecStartPre"), ("start", "ExecStart")):
    for n, line in enumerate(lists[key]):
        prefix, words = command(line)
        put(f"{name}.{n}", "\0".join([prefix] + words) + "\0")
PY
echo "unit: capabilities $(cat "$T/unit/caps"), NoNewPrivileges=$(cat "$T/unit/NoNewPrivileges")," \
  "ProtectProc=$(cat "$T/unit/ProtectProc"), UMask=$(cat "$T/unit/UMask")"
mkdir -p "$T/inaccessible/dir"
: >"$T/inaccessible/file"
chmod 0000 "$T/inaccessible/dir" "$T/inaccessible/file"

ip link set lo up

# Private /etc/nginx: the host's files copied (read only), Debian's stock
# layout: nginx.conf with the one change the README asks for, the default
# site (no longer loaded from sites-enabled/) kept on port 80 from conf.d/,
# the test detection module loaded as a module package would load it.
for d in etc-nginx run log lib; do
  mkdir "$T/$d"
  chmod 0755 "$T/$d"
done
cp -a /etc/nginx/. "$T/etc-nginx/"
E="$T/etc-nginx"
grep -q '^[[:space:]]*include /etc/nginx/sites-enabled/\*;' "$E/nginx.conf" ||
  fatal "/etc/nginx/nginx.conf is not Debian's stock file (no include of sites-enabled/*)"
sed -i 's#^\([[:space:]]*\)include /etc/nginx/sites-enabled/\*;#\1include /etc/nginx/sites-enabled/IF_backend_*;#' "$E/nginx.conf"
find "$E/sites-enabled" -mindepth 1 -name 'IF_backend_*' -delete
find "$E/sites-enabled" -mindepth 1 -name 'BAK_IF_backend_*' -delete
[[ -f "$E/sites-available/default" ]] || fatal "no Debian default site in /etc/nginx/sites-available"
ln -sfn /etc/nginx/sites-available/default "$E/conf.d/default.conf"
mkdir -p "$E/modules"
cp "$BUILD/ngx_http_insp_test_module.so" "$E/modules/"
echo "load_module /etc/nginx/modules/ngx_http_insp_test_module.so;" >"$E/modules-enabled/50-mod-http-insp-test.conf"
# The site directory exists with its own mode (left as it is); the page
# directories are missing (made by ExecStartPre).
chmod 0750 "$E/sites-enabled"
rm -rf "$E/challenge_pages" "$E/forbidden_pages"
mkdir -p "$E/certs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=two.test \
  -keyout "$E/certs/two.key" -out "$E/certs/two.pem" 2>/dev/null
chmod 0600 "$E/certs/two.key"
# (/run first, and no utab: nothing is written to the host's /run.)
mount -n --bind "$T/run" /run
mount -n --bind "$E" /etc/nginx
mount -n --bind "$T/log" /var/log/nginx
mount -n --bind "$T/lib" /var/lib/nginx

# /run as systemd leaves it: its private socket, the system bus and the
# notify socket listening (the notify socket records what it gets).
mkdir -p /run/systemd/system /run/dbus
chmod 0755 /run/systemd /run/systemd/system /run/dbus
"$PY" - "$T/notify.log" <<'PY' >"$T/sockets.err" 2>&1 &
import os, select, socket, sys
listeners = []
for path in ("/run/systemd/private", "/run/dbus/system_bus_socket"):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(8)
    listeners.append(s)
notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
notify.bind("/run/systemd/notify")
log = open(sys.argv[1], "ab", buffering=0)
while True:
    ready, _, _ = select.select(listeners + [notify], [], [])
    for s in ready:
        if s is notify:
            log.write(s.recv(4096) + b"\n")
        else:
            s.accept()[0].close()
PY
wait_for 5 test -S /run/systemd/notify || fatal "the stand-in systemd sockets did not come up"
connect() {
  "$PY" -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$1"
}
connect /run/systemd/private || fatal "the stand-in /run/systemd/private does not accept"

# The backend, nginx (plain root, as its own unit starts it) and mgtsim.
"$PY" "$SRC/tests/e2e/backend.py" 9101 one >"$T/backend.out" 2>&1 &
wait_for 5 curl -sf http://127.0.0.1:9101/ || fatal "the backend did not come up"
/usr/sbin/nginx || fatal "nginx did not start"
wait_for 10 test -s /run/nginx.pid || fatal "nginx wrote no pid file"
wait_for 10 curl -s -o /dev/null http://127.0.0.1:80/ || fatal "nginx's default site does not answer on port 80"

site() {  # id name port [cert key]
  printf '{"type":"website","msg":{"id":%s,"server_names":["%s"],"ports":["%s"],"upstreams":["http://127.0.0.1:9101"],"cert_filename":"%s","key_filename":"%s","rate_limit_enabled":false,"rate_limit_rps":0,"rate_limit_burst":0,"rate_limit_action":"","challenge_enabled":false}}\n' \
    "$1" "$2" "$3" "${4:-}" "${5:-}"
}
{
  site 1 one.test 80
  echo '{"wait_answers":1}'
  site 2 two.test 443 two.pem two.key
  echo '{"wait_answers":2}'
  site 3 three.test 8081
  echo '{"wait_answers":3}'
  site 4 four.test 8443 missing.pem missing.key
  echo '{"wait_answers":4}'
  echo '{"close":true}'
} >"$T/script1"
start_mgt() {  # n script
  "$BUILD/mgtsim" --listen 127.0.0.1:9002 --script "$2" --once >"$T/mgt$1.out" 2>"$T/mgt$1.err" &
  MGT=$!
  wait_for 10 grep -q 'listening on' "$T/mgt$1.err" || fatal "mgtsim did not start"
}
start_mgt 1 "$T/script1"
# The n-th answer's field (1-based) from mgtsim's output.
# (nginx's hash-size warnings, printed for every site file, left out).
answer() {
  sed -n "${2}p" "$T/mgt$1.out" | jq -r ".$3" | { grep -v 'could not build optimal' || true; } | paste -sd ' '
}
answers() { [[ "$(wc -l <"$T/mgt$1.out")" -ge "$2" ]]; }

# ExecStartPre, then the daemon (ExecStart) with systemd's environment.
agent_env=(env -i "PATH=$PLAIN_PATH" LANG=C NOTIFY_SOCKET=/run/systemd/notify MGT_ADDR=127.0.0.1:9002
  HARBROOK_metrics_addr=127.0.0.1:9100)
# RuntimeDirectory: systemd makes /run/<name> (root, its mode) before the start.
if [[ -n "$(cat "$T/unit/RuntimeDirectory")" ]]; then
  mkdir -p -m "$(cat "$T/unit/RuntimeDirectoryMode")" "/run/$(cat "$T/unit/RuntimeDirectory")"
fi
words() { mapfile -d '' -t words <"$1"; prefix="${words[0]}"; words=("${words[@]:1}"); }
exec_start_pre() {
  local pre
  for pre in "$T"/unit/pre.*; do
    [[ -e "$pre" ]] || continue
    words "$pre"
    if [[ "$prefix" == *+* ]]; then
      "${agent_env[@]}" "${words[@]}" || [[ "$prefix" == *-* ]] || fatal "ExecStartPre failed: ${words[*]}"
    else
      unshare -m --propagation private -- "$0" --confine "$T" "${agent_env[@]}" "${words[@]}" ||
        [[ "$prefix" == *-* ]] || fatal "ExecStartPre failed: ${words[*]}"
    fi
  done
}
# A link where a page directory should be is neither followed nor replaced
# (the daemon's start-up check judges it); then the missing directories are
# made, and the existing site directory keeps its mode.
ln -s "$T/elsewhere" /etc/nginx/challenge_pages
exec_start_pre
[[ -L /etc/nginx/challenge_pages && ! -e "$T/elsewhere" ]] || problem "ExecStartPre followed or replaced a link"
rm /etc/nginx/challenge_pages && rmdir /etc/nginx/forbidden_pages
exec_start_pre
for d in challenge_pages forbidden_pages; do
  [[ "$(stat -c '%U %a' "/etc/nginx/$d")" == "root 755" ]] || problem "ExecStartPre did not make /etc/nginx/$d root 0755"
done
[[ "$(stat -c %a /etc/nginx/sites-enabled)" == 750 ]] || problem "ExecStartPre changed the existing sites-enabled's mode"

words "$T/unit/start.0"
[[ "${words[0]}" == /usr/sbin/siteagentd ]] || fatal "ExecStart does not run /usr/sbin/siteagentd: ${words[*]}"
# The extracted binary and configuration stand for the installed ones.
words[0]="$PKG/usr/sbin/siteagentd"
for ((i = 1; i < ${#words[@]}; i++)); do
  [[ "${words[i]}" == /etc/siteagentd/* ]] && words[i]="$PKG${words[i]}"
done
unshare -m --propagation private -- "$0" --confine "$T" "${agent_env[@]}" "${words[@]}" \
  >"$T/agent.out" 2>"$T/agent.err" &
AGENT=$!
wait_for 20 grep -qx 'READY=1' "$T/notify.log" || problem "no READY=1 on /run/systemd/notify"

# The operator's pages under the confinement: /status on the default
# socket in the runtime directory, /readyz beside the metrics.
wait_for 10 test -S /run/siteagentd/status.sock || problem "no status socket at /run/siteagentd/status.sock"
[[ "$(stat -c %a /run/siteagentd/status.sock 2>/dev/null)" == 600 ]] || problem "the status socket is not mode 0600"
curl -s --max-time 3 --unix-socket /run/siteagentd/status.sock http://localhost/status |
  jq -e '.nginx.master_pid > 0' >/dev/null || problem "/status does not show nginx's master"
wait_for 10 curl -sf --max-time 3 http://127.0.0.1:9100/readyz -o /dev/null || problem "/readyz is not 200"

# Websites on 80, 443 (TLS) and 8081: accepted and served; one that nginx
# refuses: nginx's reason.
wait_for 60 answers 1 4 || problem "fewer than 4 answers"
ports=(- 80 443 8081)
for n in 1 2 3; do
  [[ "$(answer 1 $n err)" == false ]] || problem "website $n (port ${ports[n]}) was refused: $(answer 1 $n msg)"
done
served() { curl -sk --max-time 3 "$@" | grep -q '^backend one /'; }
wait_for 5 served -H 'Host: one.test' http://127.0.0.1:80/ || problem "one.test is not served on port 80"
wait_for 5 served --resolve two.test:443:127.0.0.1 https://two.test/ || problem "two.test is not served on port 443 (TLS)"
wait_for 5 served -H 'Host: three.test' http://127.0.0.1:8081/ || problem "three.test is not served on port 8081"
msg4="$(answer 1 4 msg)"
[[ "$(answer 1 4 err)" == true && "$msg4" == *'cannot load certificate "/etc/nginx/certs/missing.pem"'* &&
   "$msg4" != *"Permission denied"* ]] || problem "refused website 4 answered: err $(answer 1 4 err): $msg4"

# The daemon's confinement keeps systemd and the bus out of reach: a process
# in its mount namespace, under its capabilities.
read -r -a setpriv_args <"$T/unit/setpriv"
confined() { nsenter -t "$AGENT" -m -- setpriv "${setpriv_args[@]}" -- "$@"; }
kill -0 "$AGENT" 2>/dev/null || problem "the daemon is not running"
if confined "$PY" -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' /run/systemd/private 2>/dev/null; then
  problem "a process under the unit's confinement can connect to /run/systemd/private"
fi
if confined "$PY" -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' /run/dbus/system_bus_socket 2>/dev/null; then
  problem "a process under the unit's confinement can connect to the system bus"
fi
if confined touch "$T/probe" 2>/dev/null; then
  problem "a process under the unit's confinement can write outside its writable paths ($T)"
fi
if confined touch /run/systemd/system/probe.service 2>/dev/null; then
  problem "a process under the unit's confinement can write /run/systemd/system"
fi

# nginx restarted under the running daemon: its pid file goes and comes back;
# then a change is still applied (mgtsim again, after the daemon's reconnect).
old_pid="$(cat /run/nginx.pid)"
/usr/sbin/nginx -s stop
wait_for 10 test ! -e /run/nginx.pid || fatal "nginx did not stop"
wait_for 10 not curl -s -o /dev/null http://127.0.0.1:80/ || fatal "nginx still answers after its stop"
/usr/sbin/nginx || fatal "nginx did not start again"
wait_for 10 test -s /run/nginx.pid || fatal "nginx wrote no pid file after its restart"
[[ "$(cat /run/nginx.pid)" != "$old_pid" ]] || problem "nginx's pid did not change on restart"
# The first mgtsim is gone (--once) before the second listens on its port.
gone() { [[ ! -e /proc/$1 || "$(cut -d' ' -f3 "/proc/$1/stat")" == Z ]]; }
wait_for 10 gone "$MGT" || fatal "the first mgtsim did not exit after its stream"
site 5 five.test 8082 >"$T/script2"
start_mgt 2 "$T/script2"
wait_for 30 answers 2 1 || problem "no answer after nginx's restart"
[[ "$(answer 2 1 err)" == false ]] || problem "website 5 after nginx's restart was refused: $(answer 2 1 msg)"
wait_for 5 served -H 'Host: five.test' http://127.0.0.1:8082/ || problem "five.test is not served after nginx's restart"

kill -TERM "$AGENT" 2>/dev/null || true
wait_for 30 not kill -0 "$AGENT" || problem "the daemon did not stop on SIGTERM"
((fail == 0)) || diagnostics
[[ $fail == 0 ]] && echo "installed layout: all cases passed"
exit "$fail"
