#!/usr/bin/env bash
# Optional: installs the viewers the tool tests check the export against
# (Debian/Ubuntu, apt-get): xarray, ParaView with pvpython, and a virtual X
# server for pvpython's rendering on a machine without a display. Without
# them those tests are skipped with the reason.
set -euo pipefail
packages=(python3-xarray paraview xvfb xauth)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
