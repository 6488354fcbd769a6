#!/usr/bin/env bash
# One figure per command, as scripts and Makefiles convert them, side by
# side in one run:
#   `gs` run by hand for each figure, with the switches epsx gives it,
#   `epsx convert IN OUT` for each figure without the renderer service
#   (KV_RENDER_SERVICE=off),
#   `epsx convert IN OUT` for each figure, with the service running (started
#   once, before the rounds).
# The figures: the COUNT smallest corpus files that go through the
# PostScript route (`epsx info` names the "pdf" filter) and that Ghostscript
# renders (MANIFEST.tsv). Output is PPM in every way, so that no encoder is
# compared. The ways take turns within each round (the order rotates), RUNS
# rounds; the median of each way's totals is reported, with the machine's
# load before and after (other work shares the CPUs).
#
# Usage: bench/service.sh [BUILD_DIR]     (default: build/release)
# Environment: COUNT (default 40), RUNS (default 7), WORK (scratch
# directory, default a fresh one under /tmp, removed at the end).
set -euo pipefail

build=${1:-build/release}
epsx="$build/bin/epsx"
count=${COUNT:-40}
runs=${RUNS:-7}
here=$(cd "$(dirname "$0")/.." && pwd)
corpus="$here/tests/data/corpus"
[ -x "$epsx" ] || { echo "no $epsx: build first" >&2; exit 1; }
command -v gs >/dev/null || { echo "gs (Ghostscript) is needed" >&2; exit 1; }

own_work=0
if [ -z "${WORK:-}" ]; then
  WORK=$(mktemp -d /tmp/epsx_service.XXXXXX)
  own_work=1
fi
# A runtime folder of the benchmark's own, so that a service of the user's
# is neither used nor stopped.
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -p "$XDG_RUNTIME_DIR" "$WORK/out"
chmod 0700 "$XDG_RUNTIME_DIR"
unset KV_RENDER_SERVICE
cleanup() {
  "$epsx" service stop >/dev/null 2>&1 || true
  [ "$own_work" = 1 ] && rm -rf "$WORK"
}
trap cleanup EXIT

# The figures, smallest first.
files=()
while IFS=$'\t' read -r size name; do
  [ ${#files[@]} -ge "$count" ] && break
  path="$corpus/files/$name"
  KV_RENDER_SERVICE=off "$epsx" info --json "$path" 2>/dev/null | grep -q '"filter":"pdf"' || continue
  files+=("$path")
done < <(awk -F'\t' 'NR > 1 && $12 ~ /^ok/ { print $3 "\t" $1 }' "$corpus/MANIFEST.tsv" | sort -n)
[ ${#files[@]} -eq "$count" ] || { echo "only ${#files[@]} figures found" >&2; exit 1; }

ms() { echo $(($(date +%s%N) / 1000000)); }
run_gs() {
  for f in "${files[@]}"; do
    gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=ppmraw -r72 -dTextAlphaBits=4 -dGraphicsAlphaBits=4 \
      -sOutputFile="$WORK/out/gs.ppm" "$f" >/dev/null
  done
}
run_epsx() {
  for f in "${files[@]}"; do "$epsx" convert "$f" "$WORK/out/epsx.ppm"; done
}
way() {
  case $1 in
    gs) run_gs ;;
    # The service is not asked (as when it does not run; the command's
    # connect to a missing socket is a few microseconds).
    own) KV_RENDER_SERVICE=off run_epsx ;;
    service) run_epsx ;;
  esac
}

ways=(gs own service)
declare -A totals
# The service runs all along, as for a user who started it once; it is
# warm after the untimed round.
"$epsx" service start >/dev/null
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs; ${#files[@]} figures, $runs rounds"
# One untimed round first: the page cache and the service's renderer warm.
for w in "${ways[@]}"; do way "$w" >/dev/null; done
for ((r = 0; r < runs; r++)); do
  for ((i = 0; i < ${#ways[@]}; i++)); do
    w=${ways[$(((i + r) % ${#ways[@]}))]}
    t0=$(ms)
    way "$w"
    totals[$w]+="$(($(ms) - t0)) "
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
"$epsx" service status | sed -n 's/^jobs: /service jobs: /p'

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A med
for w in "${ways[@]}"; do
  med[$w]=$(echo "${totals[$w]}" | median)
  printf '%-8s median %6d ms  (%s)  %.1f ms a figure\n' "$w" "${med[$w]}" "${totals[$w]% }" \
    "$(awk -v a="${med[$w]}" -v b="${#files[@]}" 'BEGIN { print a / b }')"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
printf 'gs / epsx without the service: %.2f\n' "$(ratio "${med[gs]}" "${med[own]}")"
printf 'gs / epsx with the service:    %.2f (goal: at least 4)\n' "$(ratio "${med[gs]}" "${med[service]}")"
