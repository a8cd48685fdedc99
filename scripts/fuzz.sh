#!/usr/bin/env bash
# Runs one fuzz target of the sanitizer build: scripts/fuzz.sh NAME [seconds]
# NAME is the target with or without "fuzz_" (federal, nsi, enplist, ...);
# seconds defaults to 60. The seeds in tests/data/fuzz/NAME stay as they are:
# what the fuzzer finds new goes to build-asan/fuzz/corpus/NAME, an input that
# crashes to build-asan/fuzz/artifacts/ (the run then fails). Further
# libFuzzer options may follow the seconds (e.g. -jobs=1, -max_len=65536).
# Without libFuzzer (no clang) the target runs its seeds once.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -lt 1 ]; then
  echo "usage: scripts/fuzz.sh NAME [seconds] [libFuzzer options...]" >&2
  echo "targets: $(cd "$root/tests/fuzz" && ls fuzz_*.cpp | sed 's/^fuzz_//; s/\.cpp$//' | tr '\n' ' ')" >&2
  exit 2
fi
name="${1#fuzz_}"
seconds="${2:-60}"
shift $(( $# >= 2 ? 2 : 1 ))
seeds="$root/tests/data/fuzz/$name"
[ -f "$root/tests/fuzz/fuzz_$name.cpp" ] || { echo "no fuzz target tests/fuzz/fuzz_$name.cpp" >&2; exit 2; }
[ -d "$seeds" ] || { echo "no seed folder $seeds" >&2; exit 2; }
if [ ! -x "$root/build-asan/fuzz/fuzz_$name" ] || [ "${REGTOOLS_FUZZ_NO_BUILD:-}" != 1 ]; then
  bash "$root/scripts/build-asan.sh" >/dev/null
fi
bin="$root/build-asan/fuzz/fuzz_$name"
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:suppressions=$root/tests/sanitizer/ubsan.supp}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/sanitizer/lsan.supp:print_suppressions=0}"
if ! grep -q '^REGTOOLS_FUZZ_ENGINE:INTERNAL=ON' "$root/build-asan/CMakeCache.txt" 2>/dev/null; then
  echo "fuzz_$name: built without libFuzzer (no clang); running its seeds once" >&2
  exec "$bin" "$seeds"
fi
corpus="$root/build-asan/fuzz/corpus/$name"
artifacts="$root/build-asan/fuzz/artifacts"
mkdir -p "$corpus" "$artifacts"
exec "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/$name-" "$@" "$corpus" "$seeds"
