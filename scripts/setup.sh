#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need (plus any named in
# $EXTRA_PACKAGES), then configures and builds into ./build (or $BUILD_DIR, as $BUILD_TYPE).
# Safe to run again: apt-get is skipped when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/boost-packages.sh
packages=(g++ cmake ninja-build pkg-config "${boost_packages[@]}" libre2-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-jsonschema python3-yaml
  procps ccache clang-format ${EXTRA_PACKAGES:-})
./scripts/install-missing.sh setup "${packages[@]}"

build_type=${BUILD_TYPE:-RelWithDebInfo}
build_dir=${BUILD_DIR:-build}
# ccache only speeds up rebuilds; a build without it is the same build.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# The first configuration takes a while and prints nothing itself; the build shows its own progress.
[ -f "$build_dir/build.ninja" ] ||
  echo "setup: configuring $build_dir ($build_type), then building" >&2
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "${launcher[@]}" >/dev/null
cmake --build "$build_dir"
