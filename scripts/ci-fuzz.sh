#!/usr/bin/env bash
# CI: builds the fuzz targets (the `fuzz` preset, clang) and runs each for a
# bounded time on a copy of its seed corpus. Any crash, leak, unlisted
# result, timeout or out-of-memory fails the run; the input that did it is
# kept under build/fuzz/artifacts/<target>/ (copy it to tests/regress/ as
# <target>-<what it shows>).
#   FUZZ_SECONDS   time per target (default 60)
#   FUZZ_PARALLEL  targets run at once (default 2)
#   JOBS           build parallelism (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
FUZZ_PARALLEL="${FUZZ_PARALLEL:-2}"
JOBS="${JOBS:-$(nproc)}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target kv_fuzz -j "$JOBS"

bin=build/fuzz/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Statements go up to 5000 characters, so the text targets get room beyond
# that; the round trip needs only a few header bytes and some pixels.
max_len() {
  case "$1" in
    eps_roundtrip_fuzz) echo 256 ;;
    eps_hex_rows_fuzz) echo 4096 ;;
    *) echo 6144 ;;
  esac
}

run_target() {
  local target=$1
  local corpus="$work/$target" artifacts="build/fuzz/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  if [[ -d fuzz/corpus/$target ]]; then cp fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true; fi
  local dict=()
  [[ $target == eps_* ]] && dict=(-dict=fuzz/eps.dict)
  if "$bin/$target" "$corpus" "${dict[@]}" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$(max_len "$target")" -artifact_prefix="$artifacts/" -print_final_stats=1 \
      >"$work/$target.log" 2>&1; then
    echo "ok    $target: $(grep -m1 'stat::number_of_executed_units' "$work/$target.log" | awk '{print $2}') runs"
  else
    echo "FAIL  $target (input kept in $artifacts/)"
    grep -E 'ERROR|fuzz check|SUMMARY|runtime error' "$work/$target.log" | head -20
    return 1
  fi
}

targets=()
for t in "$bin"/*_fuzz; do targets+=("$(basename "$t")"); done
[[ ${#targets[@]} -gt 0 ]] || { echo "no fuzz targets were built"; exit 1; }

status=0
running=0
pids=()
for t in "${targets[@]}"; do
  run_target "$t" &
  pids+=($!)
  running=$((running + 1))
  if ((running >= FUZZ_PARALLEL)); then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
    running=$((running - 1))
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
