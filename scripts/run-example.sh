#!/usr/bin/env bash
# Sets everything up, builds, and runs the agent on the bundled example configuration, listening on
# 127.0.0.1:8080. A small loop stands in for the robot's snapshot writer and keeps the health
# snapshot fresh in a temporary folder; a loopback listener stands in for rosbridge. Ctrl-C stops.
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
# A stand-in for the robot's rosbridge server on 127.0.0.1:9090, unless something listens there.
./build/examples/rosbridge_standin/rosbridge_standin 9090 &
standin=$!
agent=
cleanup() {
  kill "$writer" "$standin" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The agent's own signal handling does the graceful stop; the script only passes signals on.
trap '[ -n "$agent" ] && kill -TERM "$agent" 2>/dev/null' INT TERM

echo "velmora: try curl http://127.0.0.1:8080/api/v1/health (Ctrl-C stops)" >&2
./build/apps/velmora/cmd/velmora/velmora -config "$work/velmora.json" &
agent=$!
status=0
wait "$agent" || status=$?
# A trapped signal (Ctrl-C) ends a wait early with 128 plus its number, while the agent is still
# stopping; waiting again gives the agent's own exit status, even once it has exited.
while [ "$status" -gt 128 ]; do
  status=0
  wait "$agent" || status=$?
  kill -0 "$agent" 2>/dev/null || break
done
exit "$status"
