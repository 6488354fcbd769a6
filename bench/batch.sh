#!/usr/bin/env bash
# Many files through the PostScript/PDF route, side by side in one run:
#   one `gs` process per file (what a script around Ghostscript does),
#   one `gs` process given all the files (`-sOutputFile=%d.ppm f1 f2 ...`,
#   the fastest way by hand, which gives up isolation between files; with
#   the anti-aliasing switches epsx gives by default),
#   `epsx convert --jobs 1 --outdir` over the same files (warm renderers),
#   `epsx convert --jobs 8 --outdir`.
# The files: every corpus file that Ghostscript renders (MANIFEST.tsv's
# gs_render column "ok"), COPIES copies of each under names of their own.
# Prints the wall time of each, the ratios, how many outputs each made, and
# the machine's load before and after (other work shares the CPUs).
#
# Usage: bench/batch.sh [BUILD_DIR]     (default: build/release)
# Environment: COPIES (default 4), JOBS (default 8), LIMIT (only that many
# files), RUNS (default 3; the
# median is reported), WORK (scratch directory, default a fresh one under
# /tmp, removed at the end), RENDERERS (renderer programs, absolute paths
# separated by blanks, each run as one more `--jobs 1` way through
# KV_GS_RENDERER: builds of kvpdf-renderer compared in the same run),
# BEFORE (a copy of an earlier build's bin and lib folders: its `--jobs 1`
# and `--jobs JOBS` run as two more ways, for a change measured side by side).
set -euo pipefail

build=${1:-build/release}
epsx="$build/bin/epsx"
copies=${COPIES:-4}
jobs=${JOBS:-8}
runs=${RUNS:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
corpus="$here/tests/data/corpus"
[ -x "$epsx" ] || { echo "no $epsx: build first" >&2; exit 1; }
command -v gs >/dev/null || { echo "gs (Ghostscript) is needed" >&2; exit 1; }

own_work=0
if [ -z "${WORK:-}" ]; then
  WORK=$(mktemp -d /tmp/epsx_batch.XXXXXX)
  own_work=1
fi
cleanup() { [ "$own_work" = 1 ] && rm -rf "$WORK"; }
trap cleanup EXIT

mkdir -p "$WORK/in"
while IFS=$'\t' read -r name _ _ _ _ _ _ _ _ _ _ render _; do
  [ "$name" = file ] && continue
  case "$render" in ok*) ;; *) continue ;; esac
  for c in $(seq 1 "$copies"); do cp "$corpus/files/$name" "$WORK/in/c${c}_$name"; done
done < "$corpus/MANIFEST.tsv"
mapfile -t files < <(find "$WORK/in" -type f | sort)
# One Ghostscript process stops at the first file that fails after what the
# files before it left behind: those files are left out of every way, so
# that all ways convert the same files and the one-process way all of them.
gs_all() {
  rm -rf "$WORK/probe" && mkdir -p "$WORK/probe"
  (cd "$WORK/probe" && gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=ppmraw -dTextAlphaBits=4 \
    -dGraphicsAlphaBits=4 -sOutputFile=%d.ppm "$@" >/dev/null 2>&1)
}
dropped=0
for _ in $(seq 1 ${#files[@]}); do
  gs_all "${files[@]}" && [ "$(find "$WORK/probe" -type f | wc -l)" = ${#files[@]} ] && break
  at=$(find "$WORK/probe" -type f | wc -l)
  rm -f "${files[$at]}"
  files=("${files[@]:0:$at}" "${files[@]:$((at + 1))}")
  dropped=$((dropped + 1))
done
# LIMIT: only the first LIMIT files (a small batch, where start-up weighs).
if [ -n "${LIMIT:-}" ] && [ "$LIMIT" -lt ${#files[@]} ]; then files=("${files[@]:0:$LIMIT}"); fi
count=${#files[@]}

now_ms() { date +%s%3N; }

# run_ms NAME: runs the named way once, answers its wall time in ms.
run_ms() {
  rm -rf "$WORK/out" && mkdir -p "$WORK/out"
  local start end
  start=$(now_ms)
  case "$1" in
    gs)
      for f in "${files[@]}"; do
        gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=ppmraw \
          -sOutputFile="$WORK/out/$(basename "$f").ppm" "$f" >/dev/null 2>&1 || true
      done
      ;;
    gsall)
      (cd "$WORK/out" && gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=ppmraw -dTextAlphaBits=4 \
        -dGraphicsAlphaBits=4 -sOutputFile=%d.ppm "${files[@]}" >/dev/null 2>&1) || true
      ;;
    jobs1) "$epsx" convert --jobs 1 --outdir "$WORK/out" --format ppm "${files[@]}" >/dev/null 2>&1 || true ;;
    jobsN) "$epsx" convert --jobs "$jobs" --outdir "$WORK/out" --format ppm "${files[@]}" >/dev/null 2>&1 || true ;;
    before1) LD_LIBRARY_PATH="$BEFORE/lib" "$BEFORE/bin/epsx" convert --jobs 1 --outdir "$WORK/out" --format ppm "${files[@]}" >/dev/null 2>&1 || true ;;
    beforeN) LD_LIBRARY_PATH="$BEFORE/lib" "$BEFORE/bin/epsx" convert --jobs "$jobs" --outdir "$WORK/out" --format ppm "${files[@]}" >/dev/null 2>&1 || true ;;
    /*) KV_GS_RENDERER=$1 "$epsx" convert --jobs 1 --outdir "$WORK/out" --format ppm "${files[@]}" >/dev/null 2>&1 || true ;;
  esac
  end=$(now_ms)
  made=$(find "$WORK/out" -type f -size +0 | wc -l)
  echo $((end - start))
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "machine: $(nproc) CPUs, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "files: $count (corpus files x $copies copies; $dropped left out, on which one gs process for all stops)"
read -r -a renderers <<<"${RENDERERS:-}"
ways=(gs gsall jobs1 jobsN "${renderers[@]}")
[ -n "${BEFORE:-}" ] && ways+=(before1 beforeN)
# The ways take turns within each run, so that a change in the machine's
# load falls on all of them alike.
declare -A ms outputs times
for _ in $(seq 1 "$runs"); do
  for way in "${ways[@]}"; do
    times[$way]+="$(run_ms "$way") "
    outputs[$way]=$(find "$WORK/out" -type f -size +0 | wc -l)
  done
done
for way in "${ways[@]}"; do
  ms[$way]=$(printf '%s\n' ${times[$way]} | median)
done
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %9s %9s %8s\n' "way" "total ms" "ms/file" "outputs"
for way in "${ways[@]}"; do
  label=$way
  [ "$way" = gs ] && label="gs, one process per file"
  [ "$way" = gsall ] && label="gs, one process for all files"
  [ "$way" = jobs1 ] && label="epsx convert --jobs 1"
  [ "$way" = jobsN ] && label="epsx convert --jobs $jobs"
  [ "$way" = before1 ] && label="before: --jobs 1"
  [ "$way" = beforeN ] && label="before: --jobs $jobs"
  [[ $way == /* ]] && label="--jobs 1, $(basename "$way")"
  printf '%-34s %9d %9.1f %8d\n' "$label" "${ms[$way]}" "$(echo "${ms[$way]} / $count" | bc -l)" "${outputs[$way]}"
done
printf 'gs per file / epsx --jobs 1:   %.2fx\n' "$(echo "${ms[gs]} / ${ms[jobs1]}" | bc -l)"
printf 'epsx --jobs 1 / gs all files:   %.2fx\n' "$(echo "${ms[jobs1]} / ${ms[gsall]}" | bc -l)"
printf 'epsx --jobs 1 / --jobs %s:      %.2fx\n' "$jobs" "$(echo "${ms[jobs1]} / ${ms[jobsN]}" | bc -l)"
