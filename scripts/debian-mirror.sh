#!/usr/bin/env bash
# Prints the first Debian archive (not the security one) that apt is configured with, deb822 or
# one-line, for the scripts that build fresh systems from it; fails, saying so, when there is none.
set -euo pipefail
mirror=$({
  sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
  sed -n 's/^deb \(\[[^]]*\] *\)\{0,1\}\([^ ]*\) .*/\2/p' /etc/apt/sources.list \
    /etc/apt/sources.list.d/*.list 2>/dev/null
} | grep -E '^https?://.*/debian/?$' | head -1) || true
[ -n "$mirror" ] || { echo "${1:-debian-mirror}: no Debian mirror in /etc/apt/sources.list*" >&2; exit 1; }
echo "$mirror"
