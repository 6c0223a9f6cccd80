#!/usr/bin/env bash
# Builds the Debian package with tools/package and checks it without
# installing it: its control data and file list (dpkg-deb -I/-c), the
# extracted binary's -v and -h, that the man page and the commented
# config.yml name every setting the daemon reads, lintian without errors,
# and, where systemd-analyze can run here, `systemd-analyze verify` of the
# extracted unit and its exposure score from `systemd-analyze security`
# (printed; above 2.5 fails).
# Usage: tests/package/check.sh <source-dir> <build-dir>
set -euo pipefail
SRC="$1"
BUILD="$2"
fail=0
problem() { echo "FAIL: $*" >&2; fail=1; }

DEB="$("$SRC/tools/package" "$BUILD")"
echo "package: $DEB"
[[ -f "$DEB" ]] || { echo "FAIL: no package built" >&2; exit 1; }
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

# Control data.
INFO="$(dpkg-deb -I "$DEB")"
for field in "Package: siteagentd" "Architecture: amd64" "Depends: .*libc6" "Depends: .*libgrpc++" \
  "Depends: .*libsystemd0" "Depends: .*libmicrohttpd12" "Maintainer: .*<.*@.*>"; do
  grep -Eq "^ *$field" <<<"$INFO" || problem "control lacks \"$field\""
done
# The metrics are served by libmicrohttpd; prometheus-cpp's web server
# (its pull library, with civetweb) is no longer linked.
grep -Eq '^ *Depends: .*(libprometheus-cpp-pull|libcivetweb)' <<<"$INFO" && problem "control still depends on prometheus-cpp-pull"
[[ "$(dpkg-deb -f "$DEB" Version)" == "$("$BUILD/siteagentd" -v | sed -n 's/^Version: *//p')" ]] ||
  problem "package version differs from the binary's"
dpkg-deb --ctrl-tarfile "$DEB" | tar -x -C "$TMP" ./conffiles
for conffile in /etc/siteagentd/config.yml /etc/default/siteagentd; do
  grep -qx "$conffile" "$TMP/conffiles" || problem "$conffile is not a conffile"
done

# Files.
LIST="$(dpkg-deb -c "$DEB")"
for path in ./usr/sbin/siteagentd ./lib/systemd/system/siteagentd.service ./etc/siteagentd/config.yml \
  ./etc/default/siteagentd ./usr/share/man/man8/siteagentd.8.gz ./usr/share/doc/siteagentd/README.md \
  ./usr/share/doc/siteagentd/copyright ./usr/share/doc/siteagentd/changelog.gz; do
  grep -q " $path\$" <<<"$LIST" || problem "package lacks $path"
done
grep -Eq '^-rwxr-xr-x root/root .* ./usr/sbin/siteagentd$' <<<"$LIST" || problem "binary is not root-owned 0755"

# The extracted binary.
X="$TMP/root"
dpkg-deb -x "$DEB" "$X"
"$X/usr/sbin/siteagentd" -v >"$TMP/v.out" || problem "siteagentd -v failed"
grep -q '^Version: ' "$TMP/v.out" || problem "siteagentd -v printed no version"
"$X/usr/sbin/siteagentd" -h 2>"$TMP/h.out" || problem "siteagentd -h did not exit with 0"
grep -q '^Usage of siteagentd:' "$TMP/h.out" || problem "siteagentd -h printed no usage"
if readelf -S "$X/usr/sbin/siteagentd" | grep -q '\.symtab'; then problem "binary is not stripped"; fi
grep -q '^Type=notify$' "$X/lib/systemd/system/siteagentd.service" || problem "unit is not Type=notify"

# Every setting the daemon reads is in the man page and in config.yml.
# (Every lower-case snake_case text in the configuration loader is a key.)
settings="$(grep -ohE '"[a-z][a-z0-9_]*"' "$SRC/pkg/config/config.cc" | tr -d '"' | sort -u)"
[[ -n "$settings" ]] || problem "no settings found in pkg/config"
MAN="$(zcat "$X/usr/share/man/man8/siteagentd.8.gz")"
for key in $settings; do
  grep -Eq "^\.(B|BR) (.*[ ,])?$key( |\$|,)" <<<"$MAN" || problem "man page lacks setting $key"
  grep -Eq "^#$key:" "$X/etc/siteagentd/config.yml" || problem "config.yml lacks commented setting $key"
done
# The commented config.yml, uncommented, is read as its defaults: every
# line is a comment or blank.
grep -Evq '^(#|$)' "$X/etc/siteagentd/config.yml" && problem "config.yml sets something"

# lintian: no errors.
if lintian --fail-on error "$DEB" >"$TMP/lintian.out" 2>&1; then
  echo "lintian: no errors ($(grep -c '^W:' "$TMP/lintian.out" || true) warnings)"
else
  cat "$TMP/lintian.out" >&2
  problem "lintian reports errors"
fi

# systemd-analyze verify, where it works on a known-good unit.
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$TMP/probe"
  printf '[Unit]\nDescription=probe\n[Service]\nType=oneshot\nExecStart=/bin/true\n' >"$TMP/probe/probe.service"
  if systemd-analyze verify "$TMP/probe/probe.service" >/dev/null 2>&1; then
    # The unit names /usr/sbin/siteagentd, which is not installed here:
    # verify it against the extracted tree.
    sed "s#/usr/sbin/siteagentd#$X/usr/sbin/siteagentd#" "$X/lib/systemd/system/siteagentd.service" \
      >"$TMP/siteagentd.service"
    # Its man page is looked up in the extracted tree.
    if ! MANPATH="$X/usr/share/man" systemd-analyze verify "$TMP/siteagentd.service" >"$TMP/verify.out" 2>&1; then
      cat "$TMP/verify.out" >&2
      problem "systemd-analyze verify failed"
    else
      echo "systemd-analyze verify: ok"
    fi
  else
    echo "systemd-analyze verify cannot run here: skipped"
  fi
fi

# The unit's exposure: read offline from the unit file, no systemd needed.
if command -v systemd-analyze >/dev/null; then
  if systemd-analyze security --offline=true "$X/lib/systemd/system/siteagentd.service" >"$TMP/security.out" 2>&1; then
    exposure="$(sed -n 's/.*Overall exposure level for siteagentd.service: \([0-9.]*\).*/\1/p' "$TMP/security.out")"
    if [[ -z "$exposure" ]]; then
      cat "$TMP/security.out" >&2
      problem "systemd-analyze security printed no exposure level"
    else
      echo "systemd-analyze security: exposure $exposure"
      awk -v e="$exposure" 'BEGIN { exit !(e > 2.5) }' && {
        grep '✗' "$TMP/security.out" >&2 || true
        problem "unit exposure $exposure is above 2.5"
      }
    fi
  else
    cat "$TMP/security.out" >&2
    problem "systemd-analyze security failed"
  fi
fi

exit "$fail"
