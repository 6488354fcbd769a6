#!/usr/bin/env bash
# Times whole processes side by side on the same generated inputs:
#   writing EPS: epsx save, netpbm's pnmtops -noturn -nocenter, Pillow's EPS
#                save, and the streaming floor (raw bytes -> hex lines);
#   reading EPS: epsx convert ... out.pgm, Ghostscript (pgmraw at the image's
#                own resolution), and the streaming floor (hex -> raw bytes),
#                all on the file epsx save wrote;
#   writing a new file (the target removed before each run) and replacing
#   one: epsx makes a file that replaces another durable before renaming it
#   into place, and a new file not, so a new file is held against the plain
#   floor and a replaced one against the floor once more with an fsync of its
#   output (the peers never sync);
#   epsx once more with another build of the filter (OTHER_LIB, a directory
#   holding a libKfEpsx.so, e.g. an earlier version's <build>/lib/kvkrnx-1) when
#   given, checking that it writes the same bytes and reads the same pixels;
#   recognition: epsx info on 100 MiB of PostScript without an image operator.
# Prints the median of several runs of each, its ratio to the floor, the
# ratio of each peer to epsx, and the peak resident memory.
#
# Usage: bench/compare.sh [BUILD_DIR]     (default: build/bench)
# Environment: RUNS (default 5), WORK (scratch directory, default a fresh one
# under /tmp, removed at the end), PS_MIB (default 100), QUICK=1 (only the
# 1000 x 1000 image, for a smoke run), OTHER_LIB and OTHER_NAME (the label of
# its rows, default "other plug-in").
#
# Needs epsx, stream_floor and bench_gen from a build with KV_BUILD_BENCH=ON
# (cmake --preset bench && cmake --build --preset bench). Uses hyperfine
# (--export-json) when installed, else its own loop; /usr/bin/time -v for the
# peak memory when installed. Installs nothing: a missing peer is skipped and
# named in the output.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-$here/../build/bench}
build=$(cd "$build" && pwd)
bin=$build/bin
runs=${RUNS:-5}
ps_mib=${PS_MIB:-100}

for tool in epsx stream_floor bench_gen; do
  if [ ! -x "$bin/$tool" ]; then
    echo "compare.sh: $bin/$tool is missing; build with -DKV_BUILD_BENCH=ON (the bench preset)" >&2
    exit 2
  fi
done

own_work=0
if [ -z "${WORK:-}" ]; then
  WORK=$(mktemp -d /tmp/epsx_compare.XXXXXX)
  own_work=1
fi
mkdir -p "$WORK"
cleanup() { if [ "$own_work" = 1 ]; then rm -rf -- "$WORK"; fi; }
trap cleanup EXIT

# --- peers ----------------------------------------------------------------
have() { command -v "$1" >/dev/null 2>&1; }
skipped=()
have hyperfine && timer=hyperfine || { timer=loop; skipped+=("hyperfine (own timing loop used)"); }
[ -x /usr/bin/time ] && memtool=/usr/bin/time || { memtool=""; skipped+=("/usr/bin/time (no peak memory)"); }
have pnmtops || skipped+=("pnmtops (netpbm)")
have gs || skipped+=("gs (Ghostscript)")
pillow_python=""
for py in python3 /usr/bin/python3; do
  if have "$py" && "$py" -c 'import PIL' >/dev/null 2>&1; then pillow_python=$(command -v "$py"); break; fi
done
[ -n "$pillow_python" ] || skipped+=("Pillow (no python3 with PIL)")

# Another build of the filter, timed as epsx with KV_LIBRARY_PATH pointing
# at it (the kernel looks there first).
candidate=""
other_name=${OTHER_NAME:-other plug-in}
if [ -n "${OTHER_LIB:-}" ]; then
  if [ -f "$OTHER_LIB/libKfEpsx.so" ]; then
    candidate="KV_LIBRARY_PATH='$(cd "$OTHER_LIB" && pwd)'"
  else
    skipped+=("OTHER_LIB ($OTHER_LIB holds no libKfEpsx.so)")
  fi
fi

# --- measuring ------------------------------------------------------------
# median_ms NAME COMMAND: the median wall time of RUNS runs, in ms. A
# command that fails is reported as failed, unless $allow_failure is set
# (epsx info answers 1 for a file it does not recognise).
# $prepare, when set, runs before each run, untimed (hyperfine --prepare).
allow_failure=0
prepare=""
median_ms() {
  local name=$1 cmd=$2 ignore=() prep=()
  [ "$allow_failure" = 1 ] && { ignore=(-i); cmd="$cmd; true"; }
  [ -n "$prepare" ] && prep=(--prepare "$prepare")
  if [ "$timer" = hyperfine ]; then
    hyperfine --shell=bash --warmup 1 --runs "$runs" --style none "${ignore[@]}" "${prep[@]}" \
      --export-json "$WORK/$name.json" "$cmd" >/dev/null 2>&1 || { echo "failed"; return; }
    grep -o '"median": *[0-9.e+-]*' "$WORK/$name.json" | head -1 | awk '{printf "%.1f", $2 * 1000}'
    # Mean user + system time: less disturbed by a busy machine than wall
    # time, blind to waiting for the disk.
    cpu_ms=$(grep -o '"\(user\|system\)": *[0-9.e+-]*' "$WORK/$name.json" | awk '{t += $2} END {printf "%.1f", t * 1000}')
    echo "$cpu_ms" >"$WORK/$name.cpu"
  else
    local times=() i t0 t1
    [ -n "$prepare" ] && bash -c "$prepare"
    bash -c "$cmd" >/dev/null 2>&1 || { echo "failed"; return; }
    for ((i = 0; i < runs; i++)); do
      [ -n "$prepare" ] && bash -c "$prepare"
      t0=$(date +%s%N)
      bash -c "$cmd" >/dev/null 2>&1
      t1=$(date +%s%N)
      times+=($(((t1 - t0) / 1000)))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "%.1f", m / 1000}'
  fi
}

# peak_mb COMMAND: the largest resident set of the command, in MB.
peak_mb() {
  if [ -z "$memtool" ]; then echo "-"; return; fi
  [ -n "$prepare" ] && bash -c "$prepare"
  # The command's own exit status does not matter here (epsx info answers 1).
  { "$memtool" -v bash -c "$1" 2>&1 >/dev/null || true; } | awk -F: '/Maximum resident set size/ {printf "%.1f", $2 / 1024}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else printf "-" }'; }

rows=()
# row CASE TOOL NAME COMMAND FLOOR_MS BITMAP_MB: measures and records one
# line; the median lands in $ms.
row() {
  local case=$1 tool=$2 name=$3 cmd=$4 floor=$5 bitmap=$6
  local mem beyond cpu
  ms=$(median_ms "$name" "$cmd")
  cpu=$(cat "$WORK/$name.cpu" 2>/dev/null || echo "-")
  mem=$(peak_mb "$cmd")
  beyond=$(awk -v m="$mem" -v b="$bitmap" 'BEGIN { if (m + 0 > 0 && b != "-") printf "%.1f", m - b; else printf "-" }')
  rows+=("$case|$tool|$ms|$(ratio "$ms" "$floor")|$cpu|$mem|$beyond")
  echo "  $case: $tool: $ms ms, $mem MB" >&2
}

# --- inputs -----------------------------------------------------------------
echo "machine: $(nproc) CPUs, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(uname -sr)"
echo "runs per measurement: $runs (median), timer: $timer, scratch: $WORK"
if [ ${#skipped[@]} -gt 0 ]; then printf 'skipped: %s\n' "${skipped[@]}"; fi
echo

inputs=("grey 4000x3000|pgm|4000|3000|1" "grey 1000x1000|pgm|1000|1000|1" "RGB 2000x1500|ppm|2000|1500|3")
[ "${QUICK:-0}" = 1 ] && inputs=("grey 1000x1000|pgm|1000|1000|1")

verdicts=()
for input in "${inputs[@]}"; do
  IFS="|" read -r label kind w h ch <<<"$input"
  tag=${kind}_${w}x${h}
  in=$WORK/$tag.$kind
  "$bin/bench_gen" "$kind" "$w" "$h" 1 "$in"
  pnm_ms="" gs_ms=""
  bitmap_mb=$(awk -v n=$((w * h * ch)) 'BEGIN {printf "%.1f", n / 1048576}')
  grey_mb=$(awk -v n=$((w * h)) 'BEGIN {printf "%.1f", n / 1048576}')

  # Writing. The floor turns the picture's bytes into hex lines, each run
  # into a new file; with an fsync, over the file the run before left.
  prepare="rm -f '$WORK/$tag.floor.hex'"
  row "$label save" "floor raw2hex" "${tag}_floor_w" "'$bin/stream_floor' raw2hex '$in' '$WORK/$tag.floor.hex'" 0 -
  floor_w=$ms
  rows[-1]=$(awk -F'|' -v OFS='|' '{$4 = "1.00"; print}' <<<"${rows[-1]}")
  prepare=""
  row "$label save" "floor raw2hex + fsync" "${tag}_floor_ws" "'$bin/stream_floor' -s raw2hex '$in' '$WORK/$tag.floor.hex'" "$floor_w" -
  floor_ws=$ms
  prepare="rm -f '$WORK/$tag.eps'"
  row "$label save" "epsx save, new file" "${tag}_epsx_save" "'$bin/epsx' save '$in' '$WORK/$tag.eps'" "$floor_w" "$bitmap_mb"
  save_ms=$ms
  prepare=""
  # Replacing: held against the floor that syncs (its ratio column too).
  row "$label save" "epsx save, replacing (x fsync floor)" "${tag}_epsx_replace" "'$bin/epsx' save '$in' '$WORK/$tag.eps'" "$floor_ws" "$bitmap_mb"
  replace_ms=$ms
  if [ -n "$candidate" ]; then
    row "$label save" "epsx save, $other_name" "${tag}_epsx_save_c" "$candidate '$bin/epsx' save '$in' '$WORK/$tag.c.eps'" "$floor_w" "$bitmap_mb"
    cmp -s "$WORK/$tag.eps" "$WORK/$tag.c.eps" || echo "$label: $other_name wrote other bytes" >&2
  fi
  if have pnmtops; then
    row "$label save" "pnmtops -noturn -nocenter" "${tag}_pnmtops" "pnmtops -noturn -nocenter '$in' > '$WORK/$tag.pnmtops.eps' 2>/dev/null" "$floor_w" -
    pnm_ms=$ms
    rows[-1]="${rows[-1]}|pnmtops/epsx $(ratio "$pnm_ms" "$save_ms")"
  fi
  if [ -n "$pillow_python" ]; then
    row "$label save" "Pillow EPS save" "${tag}_pillow" "'$pillow_python' -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], \"EPS\")' '$in' '$WORK/$tag.pillow.eps'" "$floor_w" -
    pil_ms=$ms
    rows[-1]="${rows[-1]}|Pillow/epsx $(ratio "$pil_ms" "$save_ms")"
  fi

  # Reading the file epsx wrote. The floor turns its hex text back into bytes.
  eps=$WORK/$tag.eps
  row "$label convert" "floor hex2raw" "${tag}_floor_r" "'$bin/stream_floor' hex2raw '$eps' '$WORK/$tag.floor.raw'" 0 -
  floor_r=$ms
  rows[-1]=$(awk -F'|' -v OFS='|' '{$4 = "1.00"; print}' <<<"${rows[-1]}")
  row "$label convert" "floor hex2raw + fsync" "${tag}_floor_rs" "'$bin/stream_floor' -s hex2raw '$eps' '$WORK/$tag.floor.raw'" "$floor_r" -
  row "$label convert" "epsx convert" "${tag}_epsx_convert" "'$bin/epsx' convert '$eps' '$WORK/$tag.epsx.pgm'" "$floor_r" "$grey_mb"
  conv_ms=$ms
  if [ -n "$candidate" ]; then
    row "$label convert" "epsx convert, $other_name" "${tag}_epsx_convert_c" "$candidate '$bin/epsx' convert '$eps' '$WORK/$tag.c.pgm'" "$floor_r" "$grey_mb"
    cmp -s "$WORK/$tag.epsx.pgm" "$WORK/$tag.c.pgm" || echo "$label: $other_name read other pixels" >&2
  fi
  if have gs; then
    # Our files draw W x H pixels as PW x PH points (72/96 of the pixel
    # count, truncated): the resolution 72 * W / PW dpi gives back W x H.
    read -r tw th < <(awk '/^%%TemplateBox:/ {sub(/^%%TemplateBox:/, ""); print $3, $4; exit}' "$eps")
    read -r pw ph < <(awk '/^%%BoundingBox:/ {print $4, $5; exit}' "$eps")
    res=$(awk -v tw="$tw" -v th="$th" -v pw="$pw" -v ph="$ph" 'BEGIN {printf "%.6gx%.6g", 72 * tw / pw, 72 * th / ph}')
    row "$label convert" "gs pgmraw -r$res" "${tag}_gs" "gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=pgmraw -r$res -sOutputFile='$WORK/$tag.gs.pgm' '$eps'" "$floor_r" -
    gs_ms=$ms
    rows[-1]="${rows[-1]}|gs/epsx $(ratio "$gs_ms" "$conv_ms")"
    gs_size=$(LC_ALL=C head -c 256 "$WORK/$tag.gs.pgm" | LC_ALL=C awk 'NR > 1 && !/^#/ {print $1 "x" $2; exit}' || true)
    echo "$label: Ghostscript at -r$res rendered ${gs_size:-?} pixels (image ${w}x${h})" >&2
  fi

  if [ "$w" = 4000 ]; then
    verdicts+=("epsx save to a new file within 1.5x the floor: $(ratio "$save_ms" "$floor_w")x")
    verdicts+=("epsx save replacing a file within 1.2x the floor + fsync: $(ratio "$replace_ms" "$floor_ws")x")
    [ -n "${pnm_ms:-}" ] && verdicts+=("epsx save >= 3x faster than pnmtops: $(ratio "$pnm_ms" "$save_ms")x")
    verdicts+=("epsx convert within 2x the floor: $(ratio "$conv_ms" "$floor_r")x")
    [ -n "${gs_ms:-}" ] && verdicts+=("epsx convert >= 5x faster than Ghostscript: $(ratio "$gs_ms" "$conv_ms")x")
  fi
  rm -f "$WORK"/"$tag".*.pgm "$WORK"/"$tag".*.raw "$WORK"/"$tag".*.hex "$WORK"/"$tag".p*.eps "$WORK"/"$tag".c.eps
done

# Recognition over a long program without any image operator.
ps=$WORK/vector.ps
"$bin/bench_gen" ps "$ps_mib" "$ps"
ps_bytes=$(stat -c %s "$ps")
# The file is not a raster EPS: the filter answers "not recognised" (exit 1)
# after reading all of it.
allow_failure=1
row "PostScript ${ps_mib} MiB" "epsx info --filter eps" "ps_info" "'$bin/epsx' info --filter eps '$ps'" 0 -
info_ms=$ms
if [ -n "$candidate" ]; then
  row "PostScript ${ps_mib} MiB" "epsx info --filter eps, $other_name" "ps_info_c" "$candidate '$bin/epsx' info --filter eps '$ps'" 0 -
fi
allow_failure=0
info_rate=$(awk -v b="$ps_bytes" -v ms="$info_ms" 'BEGIN { if (ms + 0 > 0) printf "%.0f", b / 1e6 / (ms / 1000); else printf "-" }')
verdicts+=("epsx info on ${ps_mib} MiB of PostScript >= 200 MB/s: $info_rate MB/s (whole process)")

echo
printf '| %-22s | %-36s | %10s | %8s | %7s | %9s | %13s | %s\n' case tool "median ms" "x floor" "CPU ms" "peak MB" "MB - bitmap" "peer / epsx"
printf '|%s|%s|%s|%s|%s|%s|%s|%s\n' "------------------------" "--------------------------------------" "------------" "----------" "---------" "-----------" "---------------" "-----"
for r in "${rows[@]}"; do
  IFS='|' read -r c t ms x cpu mem beyond peer <<<"$r"
  printf '| %-22s | %-36s | %10s | %8s | %7s | %9s | %13s | %s\n' "$c" "$t" "$ms" "$x" "$cpu" "$mem" "$beyond" "${peer:-}"
done
echo
echo "CPU ms: mean user + system time (hyperfine only)."
echo "MB - bitmap (epsx only): peak resident memory less the kernel bitmap's pixels (W x H x channels for save, W x H for convert)."
echo
printf 'bar: %s\n' "${verdicts[@]}"
