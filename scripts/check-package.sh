#!/usr/bin/env bash
# Checks the packages that ./scripts/package.sh made: lintian on both, their Depends (exactly the
# set that every supported release names alike) and the glibc and libstdc++ symbol versions that
# each ELF file in them needs; then the amd64 one installed with dpkg -i: its files, -h of both
# programs, systemd-analyze verify and security of both units (exposure at most 1.5), the agent
# under strace within the service's system-call filter; the package is purged at the end. No
# service is started.
set -euo pipefail
cd "$(dirname "$0")/.."

tools=(lintian systemd strace python3 man-db)
./scripts/install-missing.sh check-package "${tools[@]}"

version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
amd64=dist/velmora_${version}_amd64.deb
debs=()
for arch in "${@:-amd64 arm64}"; do
  for a in $arch; do debs+=("dist/velmora_${version}_$a.deb"); done
done
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || { echo "check-package: $deb is missing; run ./scripts/package.sh" >&2; exit 1; }
done

fail() {
  echo "check-package: FAIL: $*" >&2
  exit 1
}

# Informational tags accepted, each for a reason:
# - package-supports-alternative-init-but-no-init.d-script: the service is systemd's only; its
#   readiness and watchdog protocol and its sandbox have no sysvinit counterpart.
# - spelling-error-in-binary: a false match inside the binary's packed string data.
# - hardening-no-fortify-functions: the project's build, which the tests run and the packages
#   ship, is not compiled with -D_FORTIFY_SOURCE=2 (it links with -z relro -z now).
accepted_info=(package-supports-alternative-init-but-no-init.d-script spelling-error-in-binary
  hardening-no-fortify-functions)
for deb in "${debs[@]}"; do
  report=$(lintian --display-info --tag-display-limit 0 "$deb" 2>&1) || true
  echo "$report" | sed "s#^#lintian $(basename "$deb"): #" >&2
  if echo "$report" | grep -qE '^[EW]: '; then fail "lintian reports errors or warnings on $deb"; fi
  while read -r tag; do
    [ -z "$tag" ] && continue
    printf '%s\n' "${accepted_info[@]}" | grep -qx "$tag" || fail "lintian info tag $tag on $deb"
  done < <(echo "$report" | sed -n 's/^I: [^ ]*: \([^ ]*\).*/\1/p' | sort -u)
done
echo "check-package: lintian clean: ${debs[*]}" >&2

# One package installs on Debian 12 and 13 and Ubuntu 22.04 and 24.04 only while it needs nothing
# that they name differently: a library whose package name carries its version ties it to one
# release (and is linked from its archive instead). Built on Debian 12, the binaries need at most
# Ubuntu 22.04's glibc and libstdc++ symbol versions; every ELF file in the package is checked.
# libssl3 is one soname under two package names (libssl3t64 from Debian 13 and Ubuntu 24.04 on),
# so the writer's OpenSSL is named as that alternative.
allowed_depends=(libc6 libgcc-s1 libstdc++6 "libssl3 | libssl3t64"
  "systemd | systemd-standalone-sysusers | systemd-sysusers")
max_glibc=2.34
max_glibcxx=3.4.30
# OpenSSL 3.0.2 is Ubuntu 22.04's: nothing newer may be needed.
max_openssl=3.0.0
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
commas() { paste -sd, | sed 's/,/, /g'; }
for deb in "${debs[@]}"; do
  depends=$(dpkg-deb -f "$deb" Depends)
  # Clauses without their version constraints, one a line.
  clauses=$(echo "$depends" | tr ',' '\n' | sed 's/([^)]*)//g; s/  */ /g; s/^ //; s/ $//')
  extra=$(comm -23 <(echo "$clauses" | sort -u) <(printf '%s\n' "${allowed_depends[@]}" | sort -u))
  missing=$(comm -13 <(echo "$clauses" | sort -u) <(printf '%s\n' "${allowed_depends[@]}" | sort -u))
  [ -z "$extra" ] || fail "$deb depends on $(echo "$extra" | commas), outside the allowed set" \
    "($(printf '%s\n' "${allowed_depends[@]}" | commas)); Depends: $depends"
  [ -z "$missing" ] || fail "$deb lacks $(echo "$missing" | commas) in Depends: $depends"
  libc=$(echo "$depends" | tr ',' '\n' | sed -n 's/^ *libc6 (>= \([^)]*\)).*/\1/p')
  [ -n "$libc" ] || fail "$deb names no lowest libc6 version: $depends"
  dpkg --compare-versions "$libc" le "$max_glibc" ||
    fail "$deb asks for libc6 $libc, above $max_glibc"
  libssl=$(echo "$depends" | tr ',' '\n' | sed -n 's/^ *libssl3 (>= \([^)]*\)) | libssl3t64$/\1/p')
  [ -n "$libssl" ] || fail "$deb names no lowest libssl3 version: $depends"
  dpkg --compare-versions "$libssl" le 3.0.2 || fail "$deb asks for libssl3 $libssl, above 3.0.2"

  arch=$(dpkg-deb -f "$deb" Architecture)
  case $arch in
    amd64) machine="Advanced Micro Devices X86-64" ;;
    arm64) machine=AArch64 ;;
  esac
  rm -rf "${unpacked:?}"/*
  dpkg-deb -x "$deb" "$unpacked"
  elves=0
  while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
    elves=$((elves + 1))
    name=${f#"$unpacked"}
    readelf -h "$f" | grep -q "Machine: *$machine\$" || fail "$name in $deb is not built for $arch"
    # The versions the file needs: its .gnu.version_r entries, not the symbols it defines.
    needed=$(readelf -V -W "$f" | awk '/^Version needs section/ { on = 1; next }
      /^Version (symbols|definition) section/ { on = 0 }
      on && match($0, /Name: [A-Z]+_[0-9.]+/) { print substr($0, RSTART + 6, RLENGTH - 6) }')
    for pair in GLIBC:$max_glibc GLIBCXX:$max_glibcxx OPENSSL:$max_openssl; do
      prefix=${pair%%:*} max=${pair#*:}
      top=$(echo "$needed" | sed -n "s/^${prefix}_//p" | sort -V | tail -1)
      [ -z "$top" ] || [ "$(printf '%s\n' "$top" "$max" | sort -V | tail -1)" = "$max" ] ||
        fail "$name in $deb needs ${prefix}_$top, above ${prefix}_$max"
      echo "check-package: $(basename "$deb") $name: highest ${prefix}_${top:-none}" >&2
    done
  done < <(find "$unpacked" -type f -print0)
  [ "$elves" -gt 0 ] || fail "$deb holds no ELF file"
  echo "check-package: $(basename "$deb"): Depends $depends" >&2
done
rm -rf "$unpacked"
trap - EXIT

user_existed=false
getent passwd _velmora >/dev/null && user_existed=true
cleanup() {
  dpkg --purge velmora >/dev/null 2>&1 || true
  if ! $user_existed && getent passwd _velmora >/dev/null; then
    userdel _velmora 2>/dev/null || true
    getent group _velmora >/dev/null && groupdel _velmora 2>/dev/null || true
  fi
}
trap cleanup EXIT

case " ${debs[*]} " in
  *" $amd64 "*) ;;
  *) echo "check-package: lintian only (no amd64 package asked)" >&2; exit 0 ;;
esac

dpkg -i "$amd64" >/dev/null
/usr/bin/velmora -h 2>/tmp/velmora-usage.$$ || fail "velmora -h exited with $?"
grep -q -- '-config string' /tmp/velmora-usage.$$ || fail "velmora -h printed no usage"
rm -f /tmp/velmora-usage.$$
/usr/bin/velmora-diagnostics -h 2>/tmp/velmora-usage.$$ || fail "velmora-diagnostics -h exited with $?"
grep -q -- '-once' /tmp/velmora-usage.$$ || fail "velmora-diagnostics -h printed no usage"
rm -f /tmp/velmora-usage.$$

unit=/usr/lib/systemd/system/velmora.service
writer_unit=/usr/lib/systemd/system/velmora-diagnostics.service
expected=(/usr/bin/velmora "$unit" /usr/lib/sysusers.d/velmora.conf
  /usr/bin/velmora-diagnostics "$writer_unit" /usr/share/man/man8/velmora-diagnostics.8.gz
  /usr/share/man/man8/velmora.8.gz /usr/share/doc/velmora/copyright
  /usr/share/doc/velmora/changelog.gz /usr/share/doc/velmora/examples/velmora.json)
[ -f docs/openapi.yaml ] && expected+=(/usr/share/doc/velmora/openapi.yaml)
for schema in docs/schemas/*.json; do
  [ -f "$schema" ] && expected+=("/usr/share/doc/velmora/schemas/$(basename "$schema")")
done
for f in docs/prometheus/*; do
  expected+=("/usr/share/doc/velmora/prometheus/$(basename "$f")")
done
for f in "${expected[@]}"; do
  [ -f "$f" ] || fail "$f did not land"
  dpkg -S "$f" >/dev/null 2>&1 || fail "$f is not owned by the package"
done
if dpkg -L velmora | grep -q '^/etc/'; then fail "the package ships files under /etc"; fi
getent passwd _velmora >/dev/null || fail "the user _velmora was not created"
for page in velmora velmora-diagnostics; do
  man -l "/usr/share/man/man8/$page.8.gz" >/dev/null 2>&1 || fail "the manual page $page(8) does not render"
done
echo "check-package: ${#expected[@]} files landed, user _velmora exists" >&2

# verify loads each unit as the service manager would and checks ExecStart's binary; the
# configuration they are conditioned on does not have to exist.
for u in "$unit" "$writer_unit"; do
  name=$(basename "$u")
  verify=$(systemd-analyze verify "$u" 2>&1) || fail "systemd-analyze verify $name: $verify"
  if echo "$verify" | grep -q velmora; then fail "systemd-analyze verify $name: $verify"; fi
  security=$(systemd-analyze security --offline=true --threshold=15 "$u" 2>&1) ||
    fail "systemd-analyze security $name: $(echo "$security" | tail -1)"
  exposure=$(echo "$security" | sed -n "s/.*Overall exposure level for $name: \([0-9.]*\).*/\1/p")
  [ -n "$exposure" ] || fail "no exposure level in: $security"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }' || fail "exposure $exposure of $name is above 1.5"
  echo "check-package: $name: systemd-analyze verify clean, exposure level $exposure" >&2
done

python3 scripts/syscall-check.py /usr/bin/velmora /usr/bin/velmora-diagnostics

cleanup
trap - EXIT
dpkg-query -W velmora >/dev/null 2>&1 && fail "velmora is still installed"
[ ! -e /usr/bin/velmora ] || fail "/usr/bin/velmora is still there after purge"
[ ! -e /usr/bin/velmora-diagnostics ] || fail "/usr/bin/velmora-diagnostics is still there after purge"
echo "check-package: package removed, all checks passed" >&2
