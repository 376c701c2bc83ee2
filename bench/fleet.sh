#!/usr/bin/env bash
# Sets up and builds, then runs a fleet of N agents (default 200) on loopback scraped by a real
# Prometheus server, checks Prometheus's answers against the setup and prints the costs.
# Usage: bench/fleet.sh [N]
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=build-release
BUILD_TYPE=Release EXTRA_PACKAGES='prometheus' ./scripts/setup.sh
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec python3 bench/fleet.py --agent "$BUILD_DIR/apps/velmora/cmd/velmora/velmora" \
  --standin "$BUILD_DIR/examples/rosbridge_standin/rosbridge_standin" "$@"
