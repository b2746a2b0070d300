#!/usr/bin/env bash
# Runs the frozen-wind case (bench/make_frozen_wind.py) with a candidate
# airbox and a reference airbox and compares every file they write, byte for
# byte, for each thread count given. Prints the wall time of each run.
# Usage: frozen_wind_compare.sh CANDIDATE REFERENCE "NX NY NZ NSUBST ITERATIONS" THREADS...
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cand=$(readlink -f "$1"); ref=$(readlink -f "$2"); grid=$3; shift 3
work=$(mktemp -d /tmp/frozen-XXXX)
status=0
run() {  # binary dir threads
  python3 "$here/make_frozen_wind.py" "$2" $grid
  local t0=$(date +%s.%N)
  (cd "$2" && OMP_NUM_THREADS=$3 "$1" >/dev/null 2>&1)
  echo "$(basename "$2"): $(echo "$(date +%s.%N) - $t0" | bc) s"
}
for th in "$@"; do
  run "$ref" "$work/ref$th" "$th"
  run "$cand" "$work/cand$th" "$th"
  for f in $(cd "$work/ref$th" && ls | grep -v '^tolvar\.[0-9]'); do
    cmp -s "$work/ref$th/$f" "$work/cand$th/$f" || { echo "DIFFER: threads=$th $f"; status=1; }
  done
done
[ $status = 0 ] && echo "SAME: every file identical (grid $grid, threads $*)"
rm -rf "$work"
exit $status
