#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs. Installs nothing when
# every package is already there.
#   scripts/install-deps.sh           what building and running epsx needs
#   scripts/install-deps.sh --tests   that, and what the tests, sanitizer,
#                                     fuzz and benchmark builds need
#   scripts/install-deps.sh --bench   that, and the converters the benchmark
#                                     scripts compare against (epstopdf)
set -euo pipefail
tool_packages=(
  cmake ninja-build g++ pkg-config
  libpng-dev libtiff-dev libjpeg62-turbo-dev libwebp-dev libcairo2-dev librsvg2-dev libpoppler-glib-dev
  zlib1g-dev libdeflate-dev libisal-dev
  ghostscript libgs-dev libseccomp-dev help2man
  # the Python package (python/): its build and pip install, numpy
  python3-dev python3-setuptools python3-numpy python3-pip python3-venv
)
test_packages=(
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  epstool libtiff-tools poppler-utils netpbm python3-pil imagemagick groff-base librsvg2-bin
  time
  # the Python package's tests: pytest, the Pillow plug-in, a Dask cluster
  python3-pytest python3-distributed
)
bench_packages=(texlive-font-utils)
packages=("${tool_packages[@]}")
case "${1:-}" in
  "") ;;
  --tests) packages+=("${test_packages[@]}") ;;
  --bench) packages+=("${test_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "usage: $0 [--tests|--bench]" >&2; exit 2 ;;
esac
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
