#!/usr/bin/env bash
# Configures and builds the sanitizer build into ./build-asan: the library,
# the program, the tests and the fuzz targets with AddressSanitizer and
# UndefinedBehaviorSanitizer. With clang-14 (installed by deps.sh) the fuzz
# targets are libFuzzer programs; with another compiler they are plain
# programs that run the files given to them.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=()
if [ ! -f build-asan/CMakeCache.txt ] && command -v clang++-14 >/dev/null; then
  cxx=(-DCMAKE_CXX_COMPILER=clang++-14)
fi
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREGTOOLS_SANITIZE=ON "${cxx[@]}" >/dev/null
cmake --build build-asan --parallel "${REGTOOLS_BUILD_JOBS:-$(nproc)}"
