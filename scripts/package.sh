#!/usr/bin/env bash
# Builds dist/velmora_<version>_amd64.deb and dist/velmora_<version>_arm64.deb (or only those of the
# architectures given as arguments) from the build trees
# that the tests ran on: build/ (./scripts/setup.sh) and build-arm64/ (./scripts/test-arm64.sh),
# each made first when it is missing. Each tree is installed into a staging root, finished as
# debhelper would (strip, compress, copyright and changelog, permissions, md5sums, maintainer
# scripts), given its Depends by dpkg-shlibdeps and packed by dpkg-deb.
set -euo pipefail
cd "$(dirname "$0")/.."

tools=(dpkg-dev binutils-aarch64-linux-gnu gzip)
./scripts/install-missing.sh package "${tools[@]}"

archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(amd64 arm64)
for arch in "${archs[@]}"; do
  case $arch in
    amd64) [ -f build/build.ninja ] || ./scripts/setup.sh ;;
    arm64) [ -f build-arm64/build.ninja ] || ./scripts/test-arm64.sh ;;
    *) echo "package: unknown architecture $arch (amd64, arm64)" >&2; exit 2 ;;
  esac
done

version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
# dpkg-deb clamps file times to the changelog's date: the same tree gives the same package.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/debian/changelog -S Timestamp)
export SOURCE_DATE_EPOCH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p dist

# package ARCH BUILD_DIR STRIP
package() {
  local arch=$1 tree=$2 strip=$3
  local started=$SECONDS
  local root=$work/$arch/root doc=$work/$arch/root/usr/share/doc/velmora
  # Configuring again picks up documentation added since the tree was made; the build brings
  # the binary up to date with the sources (nothing to do right after the tests).
  cmake -S . -B "$tree" >/dev/null
  cmake --build "$tree" --target velmora velmora-diagnostics >/dev/null
  DESTDIR=$root cmake --install "$tree" --prefix /usr >/dev/null

  "$strip" --remove-section=.comment --remove-section=.note "$root/usr/bin/velmora"
  "$strip" --remove-section=.comment --remove-section=.note "$root/usr/bin/velmora-diagnostics"
  gzip -9n "$root/usr/share/man/man8/velmora.8"
  gzip -9n "$root/usr/share/man/man8/velmora-diagnostics.8"
  install -m 644 packaging/debian/copyright "$doc/copyright"
  gzip -9n -c packaging/debian/changelog >"$doc/changelog.gz"
  find "$root" -type d -exec chmod 755 {} +
  find "$root" -type f -exec chmod 644 {} +
  chmod 755 "$root/usr/bin/velmora"
  chmod 755 "$root/usr/bin/velmora-diagnostics"

  mkdir -p "$root/DEBIAN" "$work/$arch/debian"
  install -m 755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm \
    "$root/DEBIAN/"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 md5sum >DEBIAN/md5sums)
  chmod 644 "$root/DEBIAN/md5sums"

  # dpkg-shlibdeps and dpkg-gencontrol work on a debian/ folder; the host architecture makes them
  # read the arm64 libraries' symbols files (multiarch) and use the cross objdump.
  cp packaging/debian/control packaging/debian/changelog "$work/$arch/debian/"
  (
    cd "$work/$arch"
    export DEB_HOST_ARCH=$arch
    dpkg-shlibdeps -Tdebian/substvars "root/usr/bin/velmora" "root/usr/bin/velmora-diagnostics"
    # libssl3's soname is packaged as libssl3t64 from Debian 13 and Ubuntu 24.04 on.
    sed -i 's/libssl3 (\([^)]*\))/libssl3 (\1) | libssl3t64/' debian/substvars
    # What dh_installsysusers adds for the sysusers.d file that postinst applies.
    dpkg-gencontrol -pvelmora -Tdebian/substvars -fdebian/files -Proot \
      "-Vmisc:Depends=systemd | systemd-standalone-sysusers | systemd-sysusers"
  )
  dpkg-deb --root-owner-group -Zxz --build "$root" "dist/velmora_${version}_${arch}.deb" >/dev/null
  echo "package: dist/velmora_${version}_${arch}.deb ($(stat -c %s "dist/velmora_${version}_${arch}.deb") bytes, $((SECONDS - started)) s)" >&2
}

for arch in "${archs[@]}"; do
  case $arch in
    amd64) package amd64 build strip ;;
    arm64) package arm64 build-arm64 aarch64-linux-gnu-strip ;;
  esac
done
