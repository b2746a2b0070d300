#!/usr/bin/env bash
# The whole project built with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-asan, and the whole test suite run against that build:
#
#   bash scripts/sanitize.sh [ctest arguments]
#
# Any sanitizer report fails the test that met it (UBSan does not recover).
# StartUp.ExhaustedMemoryEndsWithCode10 is left out: it limits the address
# space (ulimit -v) below what AddressSanitizer's shadow memory reserves, so
# the sanitized program cannot start there. AIRBOX_ASAN_EXCLUDE adds a ctest
# regular expression of further tests to leave out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${AIRBOX_ASAN_BUILD:-$root/build-asan}
jobs=${JOBS:-6}
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAIRBOX_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exclude="StartUp.ExhaustedMemoryEndsWithCode10"
[ -n "${AIRBOX_ASAN_EXCLUDE:-}" ] && exclude="$exclude|$AIRBOX_ASAN_EXCLUDE"
ctest --test-dir "$build" -j "$jobs" --output-on-failure -E "$exclude" "$@"
