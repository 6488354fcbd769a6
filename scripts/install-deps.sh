#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need. Installs
# nothing when every package is already there.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  libpng-dev libtiff-dev libcairo2-dev librsvg2-dev libpoppler-glib-dev
  ghostscript
  epstool libtiff-tools poppler-utils netpbm python3-pil
  time
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
