#!/usr/bin/env bash
# Installs what is missing, builds and starts the program in the current folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bash "$here/deps.sh"
bash "$here/build.sh"
exec "$here/../build/regtools" "$@"
