#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need,
# but only those that are missing.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config
      qtbase5-dev qtbase5-dev-tools libqt5sql5-sqlite libqt5sql5-odbc
      libzip-dev zlib1g-dev unixodbc-dev tdsodbc libsqliteodbc p7zip-full python3-openpyxl
      poppler-utils fonts-dejavu-core fonts-symbola clang-14 libclang-rt-14-dev
      libreoffice-calc-nogui)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
