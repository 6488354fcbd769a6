#!/usr/bin/env bash
# CI: builds the fuzz targets (the `fuzz` preset, clang) and runs each for a
# bounded time on a copy of its seed corpus. Any crash, leak, unlisted
# result, timeout or out-of-memory fails the run; the input that did it is
# kept under build/fuzz/artifacts/<target>/ (copy it to tests/regress/ as
# <target>-<what it shows>).
# The prolog, statement and WMF targets run a second time in cost mode: inputs up
# to 512 KiB, a few seconds a unit (FUZZ_COST_TIMEOUT), slow units reported,
# and large seeds of the shapes that once cost more than their size
# (fuzz/make_seeds.py --cost), so work that grows faster than the input fails
# as a timeout instead of hiding behind small inputs.
#   FUZZ_SECONDS   time per target and per cost run (default 60)
#   FUZZ_COST_TIMEOUT  seconds a unit may take in cost mode (default 3)
#   FUZZ_PARALLEL  targets run at once (default 2)
#   JOBS           build parallelism (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
FUZZ_PARALLEL="${FUZZ_PARALLEL:-2}"
FUZZ_COST_TIMEOUT="${FUZZ_COST_TIMEOUT:-3}"
JOBS="${JOBS:-$(nproc)}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
# cairo and fontconfig (which wmf_fuzz draws with) keep process-wide caches
# until exit by design; the suppressions name those two libraries only.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$JOBS"

bin=build/fuzz/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Statements go up to 5000 characters, so the text targets get room beyond
# that; the round trip needs only a few header bytes and some pixels; the
# page-size scanner reads up to 64 KiB around a page object, the service's
# request reader a message of 64 KiB and its descriptor count; a warm
# renderer's job needs only a few lines of PostScript.
max_len() {
  case "$1" in
    eps_roundtrip_fuzz) echo 256 ;;
    eps_hex_rows_fuzz) echo 4096 ;;
    eps_preview_fuzz) echo 8192 ;;
    eps_filtered_fuzz) echo 16384 ;;
    pnm_rows_fuzz | svg_rows_fuzz) echo 8192 ;;
    tiff_window_fuzz | epsx_picture_fuzz | png_rows_fuzz | svg_pictures_fuzz) echo 16384 ;;
    pdf_page_size_fuzz) echo 65536 ;;
    service_request_fuzz) echo 65540 ;;
    eps_box_comments_fuzz) echo 8192 ;;
    warm_job_fuzz) echo 4096 ;;
    *) echo 6144 ;;
  esac
}

# The targets whose work a file's size should bound, run in cost mode too.
cost_targets=(eps_recognise_fuzz eps_statement_fuzz wmf_fuzz)

# run_target TARGET [cost]
run_target() {
  local target=$1 mode=${2:-}
  local name=$target${mode:+-$mode}
  local corpus="$work/$name" artifacts="build/fuzz/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  if [[ -d fuzz/corpus/$target ]]; then cp fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true; fi
  local dict=()
  [[ $target == eps_* ]] && dict=(-dict=fuzz/eps.dict)
  [[ $target == warm_job_fuzz ]] && dict=(-dict=fuzz/postscript.dict)
  local limits=(-timeout=10 -max_len="$(max_len "$target")")
  if [[ $mode == cost ]]; then
    python3 fuzz/make_seeds.py --cost "$target" "$corpus"
    limits=(-timeout="$FUZZ_COST_TIMEOUT" -max_len=524288 -len_control=0 -report_slow_units=1)
  fi
  if "$bin/$target" "$corpus" "${dict[@]}" -max_total_time="$FUZZ_SECONDS" "${limits[@]}" -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" -print_final_stats=1 >"$work/$name.log" 2>&1; then
    echo "ok    $name: $(grep -m1 'stat::number_of_executed_units' "$work/$name.log" | awk '{print $2}') runs"
    grep -m3 'Slowest unit' "$work/$name.log" || true
  else
    echo "FAIL  $name (input kept in $artifacts/)"
    grep -E 'ERROR|fuzz check|SUMMARY|runtime error|timeout' "$work/$name.log" | head -20
    return 1
  fi
}

targets=()
for t in "$bin"/*_fuzz; do targets+=("$(basename "$t")"); done
[[ ${#targets[@]} -gt 0 ]] || { echo "no fuzz targets were built"; exit 1; }
for t in "${cost_targets[@]}"; do
  [[ -x $bin/$t ]] && targets+=("$t:cost")
done

status=0
running=0
pids=()
for t in "${targets[@]}"; do
  run_target "${t%%:*}" "$([[ $t == *:cost ]] && echo cost)" &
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
