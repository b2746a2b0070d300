#!/usr/bin/env bash
# Optional: installs the viewers the tool tests check the export against
# (Debian/Ubuntu, apt-get): xarray, ParaView with pvpython, and a virtual X
# server for pvpython's rendering on a machine without a display. Without
# them those tests are skipped with the reason.
set -euo pipefail
bash "$(dirname "$0")/install-missing.sh" python3-xarray paraview xvfb xauth
