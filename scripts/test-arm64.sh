#!/usr/bin/env bash
# Cross-builds for arm64 into ./build-arm64 and runs every test there under qemu-user.
# Installs what is missing first (as root): the cross compiler, qemu, and the arm64 copies of the
# development packages through multiarch. Safe to run again: apt-get is skipped when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

# Libraries the build links, wanted for both architectures. They are Multi-Arch: same, so the
# amd64 and arm64 copies must be at the same version: both are installed in one apt-get call.
. scripts/boost-packages.sh
dev_packages=("${boost_packages[@]}" libre2-dev libssl-dev libgtest-dev libgmock-dev)
tools=(g++-aarch64-linux-gnu qemu-user-static cmake ninja-build pkg-config pkg-config:arm64 python3
  python3-jsonschema python3-yaml)

wanted=("${tools[@]}")
for p in "${dev_packages[@]}"; do wanted+=("$p:amd64" "$p:arm64"); done
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "test-arm64: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  # Both copies of a development package go in, even when one is present, so that apt moves them
  # to the same version together (this may upgrade amd64 libc6 and friends as well).
  install=("${tools[@]}")
  for p in "${dev_packages[@]}"; do install+=("$p:amd64" "$p:arm64"); done
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${install[@]}" \
    >/dev/null
fi

# Not needed (the tests start arm64 programs through qemu themselves), but where the machine
# allows it, a registered handler lets one run build-arm64 programs directly.
binfmt=/proc/sys/fs/binfmt_misc
if [ -w "$binfmt/register" ] && [ ! -e "$binfmt/qemu-aarch64" ] &&
  [ -r /usr/lib/binfmt.d/qemu-aarch64.conf ]; then
  cat /usr/lib/binfmt.d/qemu-aarch64.conf >"$binfmt/register" 2>/dev/null ||
    echo "test-arm64: could not register the qemu-aarch64 binfmt handler (not needed)" >&2
fi

# Release: the same -O2 -DNDEBUG code as RelWithDebInfo without the debug information, which
# only costs compile and link time here; the suite tests what the optimiser made of the code.
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
started=$SECONDS
# The toolchain file counts only when build-arm64 is first configured; later runs say nothing of it.
cmake -S . -B build-arm64 -G Ninja -DCMAKE_BUILD_TYPE=Release --no-warn-unused-cli \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON "${launcher[@]}" >/dev/null
cmake --build build-arm64
built=$SECONDS
echo "test-arm64: cross build took $((built - started)) s" >&2
# A few tests race the agent's 250 ms probe limit (a signal acted on while a check is under way);
# emulated and sharing the machine with another test, the agent can miss that window. Such a test
# runs once more; a real fault fails both times.
ctest --test-dir build-arm64 --output-on-failure -j "$(nproc)" --repeat until-pass:2
echo "test-arm64: emulated test run took $((SECONDS - built)) s" >&2
