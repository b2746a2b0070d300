#!/usr/bin/env bash
# Installs what the project needs to build and test (Debian/Ubuntu, apt-get),
# only the packages that are missing.
set -euo pipefail
bash "$(dirname "$0")/install-missing.sh" g++ cmake make libgtest-dev libgmock-dev libbenchmark-dev python3 \
  libnetcdf-dev netcdf-bin python3-netcdf4 python3-matplotlib python3-numpy
