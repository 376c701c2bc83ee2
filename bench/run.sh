#!/usr/bin/env bash
# Sets up and builds, then runs the loopback benchmark and prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=build-release
BUILD_TYPE=Release EXTRA_PACKAGES='wrk nginx-light' ./scripts/setup.sh
exec python3 bench/bench.py --build "$BUILD_DIR" "$@"
