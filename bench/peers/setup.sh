#!/usr/bin/env bash
# Installs the peer of the speed comparison (Debian's OpenFOAM with its MPI
# run time). Optional: only bench/peers/run.sh needs it.
set -euo pipefail
if command -v pimpleFoam >/dev/null && command -v scalarTransportFoam >/dev/null && command -v mpirun >/dev/null; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update
$SUDO apt-get install -y openfoam python3
