#!/usr/bin/env bash
# EPS figures to PDF, side by side, the ways taking turns within each run:
#   the TeX converter (`epstopdf`) run once per file,
#   `epsx convert --jobs 1 --format pdf --outdir` over all files,
#   `epsx convert --jobs 8 ...`,
#   per file: `epsx convert F F.pdf` and `gs -sDEVICE=pdfwrite -dEPSCrop` by
#   hand, each run once for each file in turn (one file at a time);
# then the sizes of epsx's PDFs against `ps2pdf -dEPSCrop`'s, as it comes and
# with lossless images (see the end).
# The files: the first COUNT corpus figures (MANIFEST.tsv kind "eps", that
# Ghostscript renders), DOS EPS left out (the TeX converter does not take it).
#
# Usage: bench/vector_pdf.sh [BUILD_DIR]     (default: build/release)
# Environment: COUNT (default 40), COPIES (default 1: copies of each figure,
# under names of their own, for a longer batch), RUNS (default 5; medians
# reported), JOBS (8).
set -euo pipefail
build=${1:-build/release}
epsx="$build/bin/epsx"
count=${COUNT:-40}
copies=${COPIES:-1}
runs=${RUNS:-5}
jobs=${JOBS:-8}
here=$(cd "$(dirname "$0")/.." && pwd)
corpus="$here/tests/data/corpus"
for tool in gs epstopdf ps2pdf; do command -v $tool >/dev/null || { echo "$tool is needed" >&2; exit 1; }; done
work=$(mktemp -d /tmp/epsx_vector.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"
n=0
while IFS=$'\t' read -r name _ _ kind sections _ _ _ _ _ _ render _; do
  [ "$name" = file ] && continue
  [ "$kind" = eps ] && [ "$sections" = - ] || continue
  case "$render" in ok*) ;; *) continue ;; esac
  for ((c = 0; c < copies; c++)); do cp "$corpus/files/$name" "$work/in/${name%.eps}_$c.eps"; done
  n=$((n + 1))
  [ $n -ge "$count" ] && break
done <"$corpus/MANIFEST.tsv"
files=("$work/in"/*)

now() { date +%s.%N; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
declare -A times
way() {  # name command...
  local name=$1; shift
  rm -rf "$work/out"; mkdir -p "$work/out"
  local t0 t1; t0=$(now); "$@" >/dev/null 2>&1 || true; t1=$(now)
  times[$name]+="$(echo "$t1 - $t0" | bc) "
}
texconv() { for f in "${files[@]}"; do epstopdf --outfile="$work/out/$(basename "$f" .eps).pdf" "$f"; done; }
epsx1() { "$epsx" convert --jobs 1 --format pdf --outdir "$work/out" "${files[@]}"; }
epsx8() { "$epsx" convert --jobs "$jobs" --format pdf --outdir "$work/out" "${files[@]}"; }
epsxeach() { for f in "${files[@]}"; do "$epsx" convert "$f" "$work/out/$(basename "$f" .eps).pdf"; done; }
gseach() {
  for f in "${files[@]}"; do
    gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -dEPSCrop -sOutputFile="$work/out/$(basename "$f" .eps).pdf" "$f"
  done
}
echo "machine: $(nproc) CPUs, $(uname -m); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < runs; r++)); do
  way epstopdf texconv; way jobs1 epsx1; way jobs8 epsx8; way epsx_each epsxeach; way gs_each gseach
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); ${#files[@]} files, $runs runs, medians"
declare -A med
for w in epstopdf jobs1 jobs8 epsx_each gs_each; do
  med[$w]=$(echo "${times[$w]}" | tr ' ' '\n' | grep . | median)
  printf '%-10s %8.3f s  (%6.1f ms a file)\n' "$w" "${med[$w]}" "$(echo "${med[$w]} * 1000 / ${#files[@]}" | bc -l)"
done
printf 'epstopdf / --jobs 1:        %.2f (goal >= 3)\n' "$(echo "${med[epstopdf]} / ${med[jobs1]}" | bc -l)"
printf -- '--jobs 1 / --jobs %s:        %.2f (goal >= 5)\n' "$jobs" "$(echo "${med[jobs1]} / ${med[jobs8]}" | bc -l)"
printf 'one file, epsx / gs by hand: %.2f (goal <= 1.1)\n' "$(echo "${med[epsx_each]} / ${med[gs_each]}" | bc -l)"

# Sizes: each figure by epsx and by ps2pdf -dEPSCrop as it comes (colour and
# grey images re-encoded as JPEG, the standard fonts not embedded), with
# lossless images (the fair comparison: epsx keeps them lossless), and with
# lossless images and every font embedded and subset (what epsx writes).
lossless=(-dAutoFilterColorImages=false -dColorImageFilter=/FlateEncode
  -dAutoFilterGrayImages=false -dGrayImageFilter=/FlateEncode)
mkdir -p "$work/a" "$work/b" "$work/c" "$work/d"
"$epsx" convert --jobs "$jobs" --format pdf --outdir "$work/a" "${files[@]}" >/dev/null 2>&1 || true
declare -A sum larger
echo "| figure | epsx | ps2pdf | lossless | lossless, fonts embedded |"
echo "|---|--:|--:|--:|--:|"
for f in "${files[@]}"; do
  b=$(basename "$f" .eps)
  [[ $b == *_0 ]] || continue  # each figure once
  [ -s "$work/a/$b.pdf" ] || continue
  ps2pdf -dEPSCrop "$f" "$work/b/$b.pdf" 2>/dev/null || continue
  ps2pdf -dEPSCrop "${lossless[@]}" "$f" "$work/c/$b.pdf" 2>/dev/null || continue
  gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -dEPSCrop "${lossless[@]}" -sOutputFile="$work/d/$b.pdf" \
    -c "<< /EmbedAllFonts true /SubsetFonts true /NeverEmbed [ ] >> setdistillerparams" -f "$f" >/dev/null 2>&1 || continue
  row="| ${b%_0}"
  x=$(stat -c %s "$work/a/$b.pdf"); sum[a]=$((${sum[a]:-0} + x)); row+=" | $x"
  for way in b c d; do
    y=$(stat -c %s "$work/$way/$b.pdf"); sum[$way]=$((${sum[$way]:-0} + y))
    if [ "$x" -gt "$y" ]; then larger[$way]=$((${larger[$way]:-0} + 1)); row+=" | **$y**"; else row+=" | $y"; fi
  done
  echo "$row |"
done
echo "(bold: smaller than epsx's)"
echo "sizes: epsx ${sum[a]} bytes; ps2pdf -dEPSCrop ${sum[b]}, epsx larger on ${larger[b]:-0} of $n;" \
  "lossless ${sum[c]}, larger on ${larger[c]:-0}; lossless, fonts embedded ${sum[d]}, larger on ${larger[d]:-0}"
