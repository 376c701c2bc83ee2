# shellcheck shell=bash disable=SC2034
# Sourced by the scripts that install the build's packages: boost_packages names the Boost
# development packages of this release. Debian 12's unversioned names bring Boost 1.74, which has
# no Boost.JSON, so there it is 1.81 by name; later releases' unversioned names are their Boost.
case $(. /etc/os-release && echo "${VERSION_ID:-}") in
  12) boost_packages=(libboost1.81-dev libboost-json1.81-dev) ;;
  *) boost_packages=(libboost-dev libboost-json-dev) ;;
esac
