#!/usr/bin/env bash
# Sets everything up, builds, and runs the agent on the bundled example configuration, listening on
# 127.0.0.1:8080. A small loop stands in for the robot's snapshot writer and keeps the health
# snapshot fresh in a temporary folder. Stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

work=$(mktemp -d)
snapshot="$work/health.json"
sed "s#@SNAPSHOT@#$snapshot#" examples/velmora.json >"$work/velmora.json"

write_snapshot() {
  local now
  now=$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)
  printf '{"schemaVersion":1,"components":{"controller":"ready","lidar":"ready"},"observedAt":"%s"}\n' \
    "$now" >"$snapshot.tmp"
  mv "$snapshot.tmp" "$snapshot"
}
write_snapshot
(while sleep 1; do write_snapshot; done) &
writer=$!
cleanup() { kill "$writer" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

echo "velmora: try curl http://127.0.0.1:8080/api/v1/health" >&2
./build/apps/velmora/cmd/velmora/velmora -config "$work/velmora.json"
