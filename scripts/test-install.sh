#!/usr/bin/env bash
# Installs the packages that ./scripts/package.sh made into fresh systems, as a robot integrator
# would, and runs the installed agent there (as root). Each system is made by mmdebstrap from the
# Debian mirror that /etc/apt/sources.list* names, which is all the network it uses: Debian 12
# and Debian 13 amd64 get the amd64 package, Debian 13 arm64 (under qemu-user) the arm64 one,
# through `apt-get install ./velmora_<version>_<arch>.deb`. In each, scripts/check-installed.py
# starts the installed binary on the installed example configuration (moved to a free loopback
# port), checks identity, health and /metrics, and that SIGTERM ends it with status 0.
#
# debian13-source runs ./scripts/test.sh in a fresh Debian 13 amd64 system (g++ 14, Boost 1.83),
# on a git clone of this tree's HEAD.
#
# Usage: scripts/test-install.sh [SYSTEM...]   (debian12-amd64 debian13-amd64 debian13-arm64
# debian13-source; all four when none is named). Nothing is kept: every system is removed
# once checked.
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" = 0 ] || { echo "test-install: needs root (mmdebstrap, chroot, mount)" >&2; exit 1; }
./scripts/install-missing.sh test-install mmdebstrap arch-test qemu-user-static python3 dpkg-dev

systems=("$@")
if [ ${#systems[@]} -eq 0 ]; then
  systems=(debian12-amd64 debian13-amd64 debian13-arm64 debian13-source)
fi
version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)

mirror=$(./scripts/debian-mirror.sh test-install)

work=$(mktemp -d /tmp/velmora-install.XXXXXX)
binfmt=/proc/sys/fs/binfmt_misc
mounted_binfmt=false
registered_qemu=false
cleanup() {
  # Whatever is still mounted below the work folder (a step that failed halfway) goes first, the
  # deepest first; the removal then stays on this file system even if an unmount did not work.
  awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r |
    while read -r m; do umount --lazy "$m" || true; done
  rm -rf --one-file-system "$work"
  if $registered_qemu; then echo -1 >"$binfmt/qemu-aarch64" || true; fi
  if $mounted_binfmt; then umount "$binfmt" || true; fi
}
trap cleanup EXIT

# arm64 programs run in the system through the kernel's binfmt_misc handler for qemu-aarch64, set
# up here when the machine has none; the F flag loads the emulator now, from the host.
need_qemu() {
  if [ ! -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt"
    mounted_binfmt=true
  fi
  if [ ! -e "$binfmt/qemu-aarch64" ]; then
    cat /usr/lib/binfmt.d/qemu-aarch64.conf >"$binfmt/register" ||
      { echo "test-install: cannot register qemu-aarch64 with binfmt_misc" >&2; return 1; }
    registered_qemu=true
  fi
}

# make_system SUITE ARCH ROOT [mmdebstrap option...]: a minimal system with apt, in ROOT.
make_system() {
  local suite=$1 arch=$2 root=$3
  shift 3
  mmdebstrap --quiet --mode=root --variant=apt --architectures="$arch" "$@" \
    "$suite" "$root" "$mirror" >"$root.log" 2>&1 ||
    {
      tail -40 "$root.log" | cut -c1-300 >&2
      echo "test-install: mmdebstrap $suite $arch failed" >&2
      return 1
    }
}

# install_test SYSTEM SUITE ARCH
install_test() {
  local system=$1 suite=$2 arch=$3 started=$SECONDS
  local root=$work/$system deb=dist/velmora_${version}_$arch.deb
  [ -f "$deb" ] || { echo "test-install: $deb is missing; run ./scripts/package.sh" >&2; return 1; }
  [ "$arch" = amd64 ] || need_qemu
  # Recommends are left out: the package has to run on what it depends on.
  make_system "$suite" "$arch" "$root" \
    --customize-hook="copy-in $deb /root" \
    --customize-hook="chroot \"\$1\" sh -c 'cd /root && apt-get install -y -q --no-install-recommends ./$(basename "$deb")'"
  local made=$SECONDS
  mount -t proc proc "$root/proc"
  python3 scripts/check-installed.py "$root" "$system"
  umount "$root/proc"
  rm -rf --one-file-system "$root" "$root.log"
  echo "test-install: $system: system made and package installed in $((made - started)) s," \
    "checked in $((SECONDS - made)) s" >&2
}

# source_test: ./scripts/test.sh as the README runs it, in a fresh Debian 13 amd64 system that
# reaches the same mirror for its packages.
source_test() {
  local root=$work/debian13-source started=$SECONDS
  make_system trixie amd64 "$root" --include=git,ca-certificates
  git clone --quiet --no-hardlinks . "$root/root/velmora"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The system's root is a mount point of its own, as on a booted machine: `ip netns` remounts it
  # for the tests that make network namespaces.
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount -t tmpfs tmpfs "$root/dev/shm"
  local status=0
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    CI="${CI:-}" sh -c 'cd /root/velmora && ./scripts/test.sh' || status=$?
  # Everything mounted inside, the namespaces' own mounts included, goes first, the deepest first.
  awk -v r="$root" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/mounts | sort -r |
    while read -r m; do umount --lazy "$m" || true; done
  rm -rf --one-file-system "$root" "$root.log"
  echo "test-install: debian13-source: ./scripts/test.sh exited with $status in" \
    "$((SECONDS - started)) s" >&2
  return "$status"
}

for system in "${systems[@]}"; do
  case $system in
    debian12-amd64) install_test "$system" bookworm amd64 ;;
    debian13-amd64) install_test "$system" trixie amd64 ;;
    debian13-arm64) install_test "$system" trixie arm64 ;;
    debian13-source) source_test ;;
    *) echo "test-install: unknown system $system" >&2; exit 2 ;;
  esac
done
echo "test-install: all checks passed on ${systems[*]}" >&2
