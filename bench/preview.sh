#!/usr/bin/env bash
# Previews, side by side: epsx save without a preview, with --preview tiff
# and with --preview epsi; epsx preview add against epstool's preview of the
# same file (--add-tiff-preview with the tiffgray device, --add-interchange-preview, both rendering
# through Ghostscript); epsx preview extract and strip against epstool's
# --extract-preview and --extract-postscript. The ways take turns in each
# run; the median of RUNS runs in ms, and each output's size.
#   bench/preview.sh BUILD PICTURE   RUNS=7; PICTURE: a PGM or PPM
set -euo pipefail
build=${1:?usage: preview.sh BUILD PICTURE}
picture=${2:?usage: preview.sh BUILD PICTURE}
runs=${RUNS:-7}
epsx=$build/bin/epsx
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

now_us() { echo $(($(date +%s%N) / 1000)); }
median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.1f", m/1000}'; }

"$epsx" save "$picture" "$work/plain.eps"
"$epsx" save --preview tiff "$picture" "$work/tiff.eps"
ways=(
  "save|$work/s0.eps|$epsx save $picture $work/s0.eps"
  "save --preview tiff|$work/s1.eps|$epsx save --preview tiff $picture $work/s1.eps"
  "save --preview epsi|$work/s2.eps|$epsx save --preview epsi $picture $work/s2.eps"
  "epsx preview add --type tiff|$work/a1.eps|$epsx preview add --type tiff $work/plain.eps $work/a1.eps"
  "epstool --add-tiff-preview|$work/e1.eps|epstool --quiet --add-tiff-preview --device tiffgray $work/plain.eps $work/e1.eps"
  "epsx preview add --type epsi|$work/a2.eps|$epsx preview add --type epsi $work/plain.eps $work/a2.eps"
  "epstool --add-interchange-preview|$work/e2.eps|epstool --quiet --add-interchange-preview $work/plain.eps $work/e2.eps"
  "epsx preview extract|$work/x1.tif|$epsx preview extract $work/tiff.eps $work/x1.tif"
  "epstool --extract-preview|$work/x2.tif|epstool --quiet --extract-preview $work/tiff.eps $work/x2.tif"
  "epsx preview strip|$work/p1.eps|$epsx preview strip $work/tiff.eps $work/p1.eps"
  "epstool --extract-postscript|$work/p2.eps|epstool --quiet --extract-postscript $work/tiff.eps $work/p2.eps"
)
declare -A times=()
for ((r = 0; r < runs; ++r)); do
  for w in "${ways[@]}"; do
    IFS='|' read -r name out command <<<"$w"
    rm -f -- "$out"
    t0=$(now_us)
    $command >/dev/null 2>&1 || { echo "failed: $command" >&2; exit 1; }
    times[$name]+="$(($(now_us) - t0)) "
  done
done
echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg); $(basename "$picture"), $runs runs"
printf '%-36s %10s %12s\n' way ms bytes
for w in "${ways[@]}"; do
  IFS='|' read -r name out command <<<"$w"
  printf '%-36s %10s %12s\n' "$name" "$(tr ' ' '\n' <<<"${times[$name]}" | grep . | median)" "$(stat -c %s "$out")"
done
