#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz and runs each target on its seed
# corpus for SECONDS seconds (default 5):
#
#   bash scripts/fuzz.sh         a few seconds per target (what the test suite runs)
#   bash scripts/fuzz.sh 600     ten minutes per target
#
# clang and its fuzzer runtime are installed from Debian when missing. The
# seeds are made from examples/street_canyon: the configuration and maps are
# kept in fuzz/corpus, the checkpoint and HistoryFiles come from a short run of
# the example. New inputs a run finds go to build-fuzz/corpus (not into the
# sources); a crash leaves its input in build-fuzz/crashes and fails the script.
set -euo pipefail
seconds=${1:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${AIRBOX_FUZZ_BUILD:-$root/build-fuzz}
jobs=${JOBS:-6}

fuzzer_works() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local dir
  dir=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$dir/t.cpp"
  clang++ -fsanitize=fuzzer,address "$dir/t.cpp" -o "$dir/t" >/dev/null 2>&1
  local ok=$?
  rm -rf "$dir"
  return $ok
}

if ! fuzzer_works; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing clang and its fuzzer runtime"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q clang libclang-rt-14-dev libomp-dev
fi

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DAIRBOX_FUZZ=ON -DAIRBOX_TESTS=OFF -DAIRBOX_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
targets=(fuzz_config fuzz_cell_map fuzz_checkpoint)
[ -f "$build/src/export/CMakeFiles/airbox_export.dir/flags.make" ] && targets+=(fuzz_history)
cmake --build "$build" -j "$jobs" --target airbox "${targets[@]}" >/dev/null

# Seeds of the binary readers: a checkpoint halted after one iteration and
# HistoryFiles of two frames, written by the example itself (exit code 1 is
# the program's normal end).
seeds="$build/seeds"
rm -rf "$seeds" && mkdir -p "$seeds/checkpoint" "$seeds/history" "$seeds/run"
cp "$root"/examples/street_canyon/* "$seeds/run/"
(cd "$seeds/run" && echo "canyon.cfg 10 1" >tolvar.mvs && touch stop &&
  { OMP_NUM_THREADS=1 ASAN_OPTIONS=detect_leaks=0 "$build/airbox" >/dev/null || [ $? -eq 1 ]; })
cp "$seeds/run/canyon.sav" "$seeds/checkpoint/halted_after_one_iteration"
(cd "$seeds/run" && rm -f canyon.sav* && echo "canyon.cfg 2 1" >tolvar.mvs &&
  { OMP_NUM_THREADS=1 ASAN_OPTIONS=detect_leaks=0 "$build/airbox" >/dev/null || [ $? -eq 1 ]; })
python3 - "$seeds/run" "$seeds/history" <<'PY'
import os, struct, sys
run, out = sys.argv[1], sys.argv[2]
d0 = open(os.path.join(run, "canyon.d0"), "rb").read()
d1 = open(os.path.join(run, "canyon.d1"), "rb").read()
open(os.path.join(out, "two_files_two_frames"), "wb").write(struct.pack("<I", len(d0)) + d0 + d1)
open(os.path.join(out, "second_file_recreated"), "wb").write(struct.pack("<I", len(d0)) + d0 + d1[:8])
PY

status=0
mkdir -p "$build/crashes"
for target in "${targets[@]}"; do
  case $target in
    fuzz_config) corpus="$root/fuzz/corpus/config" ;;
    fuzz_cell_map) corpus="$root/fuzz/corpus/cell_map" ;;
    fuzz_checkpoint) corpus="$seeds/checkpoint" ;;
    fuzz_history) corpus="$seeds/history" ;;
  esac
  work="$build/corpus/$target"
  mkdir -p "$work"
  echo "== $target: $seconds s"
  # Leaks are not looked for: an input the program ends (Terminate) keeps its
  # buffers, as the process would have ended there. A request the allocator
  # cannot meet (a configuration asking for a terabyte) returns null, as the C
  # library's does, so that the program's own out-of-memory end is what runs.
  if ! (cd "$build" && OMP_NUM_THREADS=1 ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 "$build/fuzz/$target" -max_total_time="$seconds" -detect_leaks=0 \
      -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/crashes/$target-" "$work" "$corpus" 2>&1 |
      grep -E "^(==|#[0-9]+ *DONE|stat::number_of_executed_units|SUMMARY|ERROR)" ); then
    :
  fi
  if ls "$build/crashes/$target-"* >/dev/null 2>&1; then
    echo "$target: crash inputs in $build/crashes" >&2
    status=1
  fi
done
exit $status
