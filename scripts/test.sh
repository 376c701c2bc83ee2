#!/usr/bin/env bash
# Sets everything up, builds, and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
# promtool and the Prometheus server check the monitoring documents and scrape a small fleet;
# iproute2 makes the network namespaces of the fleet across sites.
EXTRA_PACKAGES="prometheus iproute2 ${EXTRA_PACKAGES:-}" ./scripts/setup.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
