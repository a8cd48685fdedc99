#!/usr/bin/env bash
# Configures and builds into ./build (the program is build/regtools).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "${REGTOOLS_BUILD_JOBS:-$(nproc)}"
