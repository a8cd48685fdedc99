#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: first in ./build, then
# in the sanitizer build ./build-asan (AddressSanitizer and
# UndefinedBehaviorSanitizer, stopping at the first report), and last runs
# each fuzz target of the sanitizer build for a short while (20 s each, all at
# once; REGTOOLS_FUZZ_SECONDS changes it, 0 leaves the fuzzing out).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/.."
jobs="$(nproc)"
bash "$here/deps.sh"

echo "== build"
bash "$here/build.sh"
(cd "$root/build" && QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8 ctest --output-on-failure --parallel "$jobs")

echo "== sanitizer build (build-asan)"
bash "$here/build-asan.sh"
# The tests' own environment (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) is
# set by CMake for each test.
(cd "$root/build-asan" && QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8 ctest --output-on-failure --parallel "$jobs")

seconds="${REGTOOLS_FUZZ_SECONDS:-20}"
if [ "$seconds" != 0 ]; then
  echo "== fuzzing, ${seconds} s each"
  logs="$root/build-asan/fuzz/logs"
  mkdir -p "$logs"
  pids=() names=()
  for src in "$root"/tests/fuzz/fuzz_*.cpp; do
    name="$(basename "$src" .cpp)"; name="${name#fuzz_}"
    REGTOOLS_FUZZ_NO_BUILD=1 bash "$here/fuzz.sh" "$name" "$seconds" >"$logs/$name.log" 2>&1 &
    pids+=($!); names+=("$name")
  done
  failed=0
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "fuzz ${names[$i]}: $(grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units)' "$logs/${names[$i]}.log" | tail -1)"
    else
      echo "fuzz ${names[$i]}: FAILED" >&2
      tail -n 60 "$logs/${names[$i]}.log" >&2
      failed=1
    fi
  done
  [ "$failed" = 0 ]
fi
