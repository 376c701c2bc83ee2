#!/usr/bin/env bash
# Boots a Debian 12 amd64 system under qemu (software emulation, no network device) and proves
# there, under a real systemd, what the two units promise: scripts/systemd-guest/checks.py installs
# dist/velmora_<version>_amd64.deb (made by ./scripts/package.sh) from a second disk and runs its
# checks from a unit at boot, one line each ("ok - ..." or "not ok - ..."), then powers the system
# off; a second boot checks what must hold after a reboot and over both boots. The lines come back
# on the second disk; any "not ok", or a boot that did not finish, fails the run.
#
# The system image (mmdebstrap from the Debian mirror that /etc/apt/sources.list* names, with
# systemd, a kernel, its init ramdisk, python3 and the package's Depends) is built once and kept in
# $VELMORA_SYSTEMD_CACHE (default build-systemd/), under a key hashed from the recipe below and
# those Depends; each run boots a copy-on-write layer over it, so the kept image stays unbooted.
#
# Usage: scripts/test-systemd.sh [DEB]   (as root; DEB defaults to this tree's amd64 package; the
# serial console of each boot is kept in the cache folder as last-boot-N.log)
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" = 0 ] || { echo "test-systemd: needs root (mmdebstrap)" >&2; exit 1; }
./scripts/install-missing.sh test-systemd mmdebstrap qemu-system-x86 qemu-utils e2fsprogs \
  dpkg-dev coreutils

version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
deb=${1:-dist/velmora_${version}_amd64.deb}
[ -f "$deb" ] || { echo "test-systemd: $deb is missing; run ./scripts/package.sh amd64" >&2; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
cache=$(mkdir -p "${VELMORA_SYSTEMD_CACHE:-build-systemd}" && cd "${VELMORA_SYSTEMD_CACHE:-build-systemd}" && pwd)
# Each boot ends by itself within a few minutes; the limit only stops a guest that hangs.
boot_limit=${VELMORA_SYSTEMD_BOOT_LIMIT:-600}

mirror=$(./scripts/debian-mirror.sh test-systemd)

work=$(mktemp -d /tmp/velmora-systemd.XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT

# The image's recipe; its text (with the package's Depends) is the cache key, so any change here
# builds a new image. build_image DIR writes DIR/root.img, DIR/vmlinuz and DIR/initrd.img.
build_image() {
  local dir=$1 root=$work/root files=$work/files
  mkdir -p "$root" "$files"
  # No udev in the system: the init ramdisk loads the root disk's drivers by name.
  cat >"$files/virtio-root" <<'EOF'
#!/bin/sh
[ "$1" = prereqs ] && exit 0
. /usr/share/initramfs-tools/hook-functions
mkdir -p "$DESTDIR/conf"
for m in virtio_pci virtio_blk crc32c_generic ext4; do
  manual_add_modules "$m"
  echo "$m" >>"$DESTDIR/conf/modules"
done
EOF
  # The checks run once the boot is through, and power the system off when they end, however.
  cat >"$files/velmora-check.service" <<'EOF'
[Unit]
Description=velmora service checks from the second disk
After=multi-user.target
ConditionPathExists=/dev/vdb
SuccessAction=poweroff
FailureAction=poweroff

[Service]
Type=oneshot
ExecStart=/bin/sh -ec 'mkdir -p /srv/check && mount /dev/vdb /srv/check && exec python3 -u /srv/check/checks.py /srv/check'
StandardOutput=journal+console
StandardError=journal+console
TimeoutStartSec=15min

[Install]
WantedBy=multi-user.target
EOF
  mmdebstrap --quiet --mode=root --variant=apt --architectures=amd64 \
    --include=systemd,systemd-sysv,python3,linux-image-amd64 \
    --essential-hook='mkdir -p "$1/etc/initramfs-tools/hooks" "$1/etc/initramfs-tools/conf.d"' \
    --essential-hook='echo MODULES=list >"$1/etc/initramfs-tools/conf.d/virtio-root"' \
    --essential-hook="upload $files/virtio-root /etc/initramfs-tools/hooks/virtio-root" \
    --essential-hook='chmod 755 "$1/etc/initramfs-tools/hooks/virtio-root"' \
    --customize-hook="chroot \"\$1\" apt-get satisfy -y -q --no-install-recommends '$depends'" \
    --customize-hook="upload $files/velmora-check.service /etc/systemd/system/velmora-check.service" \
    --customize-hook='chroot "$1" systemctl enable velmora-check.service' \
    --customize-hook='chroot "$1" systemctl mask getty.target apt-daily.timer apt-daily-upgrade.timer' \
    --customize-hook='mkdir -p "$1/var/log/journal" && echo velmora-check >"$1/etc/hostname"' \
    --customize-hook='rm -f "$1/etc/machine-id" && chroot "$1" systemd-machine-id-setup' \
    --customize-hook='chroot "$1" apt-get clean' \
    bookworm "$root" "$mirror" >"$work/mmdebstrap.log" 2>&1 ||
    {
      tail -40 "$work/mmdebstrap.log" | cut -c1-300 >&2
      echo "test-systemd: mmdebstrap failed" >&2
      return 1
    }
  cp "$root"/boot/vmlinuz-* "$dir/vmlinuz"
  cp "$root"/boot/initrd.img-* "$dir/initrd.img"
  mkfs.ext4 -q -F -L root -d "$root" "$dir/root.img" 3G >/dev/null
  rm -rf --one-file-system "$root"
}

key=$({
  declare -f build_image
  echo "$depends"
} | sha256sum | cut -c1-16)
image=$cache/image-$key
if [ ! -f "$image/ready" ]; then
  started=$SECONDS
  echo "test-systemd: building the Debian 12 image $key (mmdebstrap from $mirror)" >&2
  rm -rf "$image"
  mkdir -p "$image"
  build_image "$image"
  touch "$image/ready"
  # Images of older recipes are of no more use.
  find "$cache" -maxdepth 1 -name 'image-*' ! -name "image-$key" -exec rm -rf {} +
  echo "test-systemd: image built in $((SECONDS - started)) s" >&2
else
  echo "test-systemd: image $key from the cache" >&2
fi

# The second disk: the package and the checks in, the result lines out.
mkdir "$work/data"
cp "$deb" "$work/data/velmora.deb"
cp scripts/systemd-guest/checks.py scripts/systemd-guest/rosbridge_standin.py "$work/data/"
mkfs.ext4 -q -F -L check -d "$work/data" "$work/data.img" 64M >/dev/null
qemu-img create -q -f qcow2 -F raw -b "$image/root.img" "$work/root.qcow2"

# boot N: one boot of the system, ended by its own power-off; the console goes to a log.
boot() {
  local n=$1 log=$cache/last-boot-$1.log started=$SECONDS status=0
  echo "test-systemd: boot $n" >&2
  timeout --kill-after=10 "$boot_limit" qemu-system-x86_64 \
    -nodefaults -machine q35 -accel tcg,thread=multi -smp 2 -m 1024 \
    -nographic -monitor none -serial "file:$log" -nic none -no-reboot \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 panic=-1" \
    -drive "file=$work/root.qcow2,if=virtio,format=qcow2" \
    -drive "file=$work/data.img,if=virtio,format=raw" </dev/null || status=$?
  echo "test-systemd: boot $n took $((SECONDS - started)) s (qemu status $status)" >&2
  [ "$status" = 0 ] || echo "test-systemd: boot $n: qemu ended with status $status" \
    "$([ "$status" = 124 ] && echo "(stopped after $boot_limit s)")" >&2
}

results() {
  debugfs -R "cat /results.txt" "$work/data.img" 2>/dev/null || true
}

boot 1
if results | grep -qx '# boot 1 finished'; then
  boot 2
fi
lines=$(results)
printf '%s\n' "$lines"
failed=$(printf '%s\n' "$lines" | grep -c '^not ok' || true)
passed=$(printf '%s\n' "$lines" | grep -c '^ok' || true)
for n in 1 2; do
  if ! printf '%s\n' "$lines" | grep -qx "# boot $n finished"; then
    echo "not ok - boot $n finished its checks (the console's end, from $cache/last-boot-$n.log:)"
    tail -40 "$cache/last-boot-$n.log" 2>/dev/null | cut -c1-300 | sed 's/^/#   /'
    failed=$((failed + 1))
  fi
done
if [ "$failed" -gt 0 ] || [ "$passed" = 0 ]; then
  echo "test-systemd: FAIL: $failed checks failed, $passed passed" >&2
  exit 1
fi
echo "test-systemd: all $passed checks passed under systemd" >&2
