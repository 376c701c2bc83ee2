#!/usr/bin/env bash
# Builds the agent in Release and puts it through the fault scenarios of bench/faults.py, which
# prints one line per fault. Arguments go to faults.py (e.g. --idle 2000, or fault names).
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/boost-packages.sh
packages=(g++ cmake ninja-build pkg-config "${boost_packages[@]}" libre2-dev libssl-dev
  libgtest-dev libgmock-dev python3 procps iproute2 wrk)
./scripts/install-missing.sh faults "${packages[@]}"

dir=build-release
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build "$dir" --target velmora velmora-diagnostics
exec python3 bench/faults.py --build "$dir" "$@"
