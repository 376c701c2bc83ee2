#!/usr/bin/env bash
# Installs the named Debian packages that are not installed yet (as root), showing apt's progress;
# silent when all are there.
# Usage: scripts/install-missing.sh WHO PACKAGE...   (WHO names the caller in the message)
set -euo pipefail
who=$1
shift
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0
echo "$who: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# apt's lines go to standard error, so that a caller's standard output stays its own.
apt-get -o DPkg::Lock::Timeout=600 update -q >&2
apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}" >&2
echo "$who: installed ${missing[*]}" >&2
