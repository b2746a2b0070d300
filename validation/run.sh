#!/usr/bin/env bash
# Runs the validation cases through the real program and writes
# validation/report/REPORT.md with its plots.
#
#   validation/run.sh [--quick] [--check] [--airbox PATH] [--out DIR] [--cases 1,2,3,4] [--keep]
#
# Without --airbox it first installs what is missing (scripts/setup.sh) and
# builds the program into build/ (configured as scripts/build.sh does). --quick runs the fast subset of cases 1 and 2;
# --check exits non-zero when a verdict of case 1 or 2 fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
airbox=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --airbox) airbox="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ -z "$airbox" ]; then
  bash "$root/scripts/setup.sh"
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build" --target airbox -j "$(nproc 2>/dev/null || echo 2)"
  airbox="$root/build/airbox"
fi
# Debian's interpreter has the numpy and matplotlib that setup.sh installs.
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"
exec "$python" "$root/validation/validate.py" --airbox "$airbox" "${args[@]}"
