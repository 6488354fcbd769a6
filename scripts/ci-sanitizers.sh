#!/usr/bin/env bash
# CI: the whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer,
# then the threaded tests (label `threads`) under ThreadSanitizer.
# JOBS (default: nproc) bounds the build and test parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS="${JOBS:-$(nproc)}"

# Any report fails the run: UBSan stops at its first finding, LSan runs at
# exit. Suppressions cover only the global caches of cairo and fontconfig,
# which live for the whole process by design.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
if [[ -f tests/lsan.supp ]]; then
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
fi
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# System libraries built without ThreadSanitizer (cairo) synchronise in ways
# it cannot see; their reports, and only theirs, may be suppressed there.
if [[ -f tests/tsan.supp ]]; then
  export TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$PWD/tests/tsan.supp"
fi

echo "== asan: configure and build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$JOBS"
echo "== asan: every test"
ctest --preset asan -j "$JOBS"

echo "== tsan: configure and build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$JOBS"
echo "== tsan: threaded tests"
ctest --preset tsan -j "$JOBS"
