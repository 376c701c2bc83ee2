#!/usr/bin/env bash
# Sets up and builds, then runs a fleet of N agents (default 200) on loopback scraped by a real
# Prometheus server, checks Prometheus's answers against the setup and prints the costs.
# With --sites S (as root): S sites of N robots each, every site behind its own NAT in network
# namespaces made and removed here, its Prometheus agent writing to a central server.
# Usage: bench/fleet.sh [N]
#        bench/fleet.sh --sites S N [--interval SECONDS] [--no-alert-wait] [--limit SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=build-release
BUILD_TYPE=Release EXTRA_PACKAGES='prometheus iproute2' ./scripts/setup.sh
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# fleet.py ends its processes and removes its namespaces itself, also when it fails; this catches
# what a run killed outright leaves behind: the namespaces named after this shell, and the
# processes in them, which only this run started.
prefix=vf$$
cleanup() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | cut -d' ' -f1 | grep "^$prefix-" || true); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}
trap cleanup EXIT
# Debian's yaml module, which reads the shipped configurations, belongs to its own interpreter.
/usr/bin/python3 -B bench/fleet.py --agent "$BUILD_DIR/apps/velmora/cmd/velmora/velmora" \
  --standin "$BUILD_DIR/examples/rosbridge_standin/rosbridge_standin" --netns-prefix "$prefix" \
  "$@" &
child=$!
# A background child does not see Ctrl-C: it is told to stop, and cleans up, through SIGTERM.
trap 'kill -TERM "$child" 2>/dev/null || true' INT TERM
while :; do
  status=0
  wait "$child" || status=$?
  kill -0 "$child" 2>/dev/null || break
done
exit "$status"
