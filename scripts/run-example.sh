#!/usr/bin/env bash
# Sets up the machine, builds airbox, and runs the shipped street-canyon
# example in a fresh copy under build/run/street_canyon; prints its RunLog.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
run=build/run/street_canyon
rm -rf "$run"
mkdir -p "$run"
cp examples/street_canyon/* "$run"/
cd "$run"
set +e
../../airbox
code=$?
set -e
echo "airbox ended with exit code $code (1 is the normal end)"
echo "--- RunLog ($(ls tolvar.[0-9]* | head -1)) ---"
cat tolvar.[0-9]*
echo "--- files written in $run ---"
ls -l
