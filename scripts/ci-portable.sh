#!/usr/bin/env bash
# CI: the portable build (KV_SIMD off: every plain branch instead of the
# vector fast paths) and the EPS tests (label `eps`) on it, so the branches no
# release build compiles keep compiling and giving the same results.
# JOBS (default: nproc) bounds the build and test parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS="${JOBS:-$(nproc)}"

echo "== portable: configure and build"
cmake --preset portable >/dev/null
cmake --build --preset portable -j "$JOBS"
echo "== portable: EPS tests"
ctest --preset portable -j "$JOBS"
