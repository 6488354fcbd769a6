#!/usr/bin/env bash
# epsx convert to PNG against the same input to PGM/PPM (the floor of
# writing the pixels at all), for a build and optionally another one
# (BEFORE: a directory holding bin/epsx and lib/ of that build), the ways
# taking turns in each run; the median of RUNS runs, each file's size, and
# PNG's time over the PNM time. Inputs: raster EPS files (grey) or TIFF
# files (colour) the caller names.
#   bench/png_convert.sh BUILD [IN...]     RUNS=7, BEFORE=dir, LEVELS="9"
set -euo pipefail
build=${1:?usage: png_convert.sh BUILD IN...}
shift
runs=${RUNS:-7}
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

now_ms() { date +%s%N; }
# ms of one run of "$@", to stdout.
timed() {
  local t0 t1
  t0=$(now_ms)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  t1=$(now_ms)
  echo $(((t1 - t0) / 1000))
}
median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.1f", m/1000}'; }

declare -a ways=()
ways+=("pnm|$build|")
[[ -n ${BEFORE:-} ]] && ways+=("png before|$BEFORE|")
ways+=("png|$build|")
for l in ${LEVELS:-}; do ways+=("png level $l|$build|--png-level $l"); done

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), load $(cut -d' ' -f1-3 /proc/loadavg)"
for in in "$@"; do
  base=$(basename "$in")
  rm -f -- "$work"/*
  declare -A times=()
  for ((r = 0; r < runs; ++r)); do
    for w in "${ways[@]}"; do
      IFS='|' read -r name dir opts <<<"$w"
      ext=png
      [[ $name == pnm ]] && ext=pnm
      out="$work/${name// /_}.$ext"
      [[ $ext == pnm ]] && out="$work/out.$( [[ $in == *.eps ]] && echo pgm || echo ppm)"
      # shellcheck disable=SC2086
      t=$(LD_LIBRARY_PATH="$dir/lib" timed "$dir/bin/epsx" convert --force $opts "$in" "$out")
      times[$name]+="$t "
    done
  done
  pnm_ms=$(tr ' ' '\n' <<<"${times[pnm]}" | grep . | median)
  echo "$base"
  for w in "${ways[@]}"; do
    IFS='|' read -r name dir opts <<<"$w"
    ms=$(tr ' ' '\n' <<<"${times[$name]}" | grep . | median)
    if [[ $name == pnm ]]; then f=$(ls "$work"/out.p?m); else f="$work/${name// /_}.png"; fi
    printf '  %-14s %9s ms %6.2fx pnm %12d bytes\n' "$name" "$ms" "$(awk -v a="$ms" -v b="$pnm_ms" 'BEGIN{print a/b}')" \
      "$(stat -c %s "$f")"
  done
  unset times
done
