#!/usr/bin/env bash
# epsx convert to PNG against the same input to PGM/PPM (the floor of
# writing the pixels at all), for a build and optionally another one
# (BEFORE: a directory holding bin/epsx and lib/ of that build), the ways
# taking turns in each run; the median of RUNS runs of each way's wall
# time and CPU time (user + system of the process and its children), each
# file's size, and PNG's time over the PNM time. PAIRS=1 adds, for each
# build, a batch of two copies of the input at --jobs 2 (conversions
# sharing the machine, where the writer packs on one thread: the batch
# case). Inputs: raster EPS files (grey) or TIFF files (colour).
#   bench/png_convert.sh BUILD [IN...]     RUNS=7, BEFORE=dir, LEVELS="9", PAIRS=1
set -euo pipefail
build=${1:?usage: png_convert.sh BUILD IN...}
shift
runs=${RUNS:-7}
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

# "wall_us cpu_us" of one run of "$@" (Debian's Python: rusage of the child).
timed() {
  /usr/bin/python3 - "$@" <<'PY' || { echo "failed: $*" >&2; exit 1; }
import os, resource, subprocess, sys, time
t0 = time.monotonic()
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wall = time.monotonic() - t0
u = resource.getrusage(resource.RUSAGE_CHILDREN)
if r.returncode != 0:
    sys.exit(1)
print(int(wall * 1e6), int((u.ru_utime + u.ru_stime) * 1e6))
PY
}
median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.1f", m/1000}'; }

declare -a ways=()
ways+=("pnm|$build|")
[[ -n ${BEFORE:-} ]] && ways+=("png before|$BEFORE|")
ways+=("png|$build|")
for l in ${LEVELS:-}; do ways+=("png level $l|$build|--png-level $l"); done
if [[ -n ${PAIRS:-} ]]; then
  [[ -n ${BEFORE:-} ]] && ways+=("2 at once before|$BEFORE|")
  ways+=("2 at once|$build|")
fi

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), load $(cut -d' ' -f1-3 /proc/loadavg)"
for in in "$@"; do
  base=$(basename "$in")
  rm -rf -- "${work:?}"/*
  mkdir -p "$work/pair"
  ext_in=${in##*.}
  ln -s "$(realpath "$in")" "$work/pair/a.$ext_in"
  ln -s "$(realpath "$in")" "$work/pair/b.$ext_in"
  declare -A times=() cpus=()
  for ((r = 0; r < runs; ++r)); do
    for w in "${ways[@]}"; do
      IFS='|' read -r name dir opts <<<"$w"
      out="$work/${name// /_}.png"
      [[ $name == pnm ]] && out="$work/out.$([[ $in == *.eps ]] && echo pgm || echo ppm)"
      if [[ $name == 2\ at\ once* ]]; then
        mkdir -p "$work/${name// /_}"
        # shellcheck disable=SC2086
        read -r t c < <(LD_LIBRARY_PATH="$dir/lib" timed "$dir/bin/epsx" convert --force --jobs 2 --format png \
          --outdir "$work/${name// /_}" "$work/pair/a.$ext_in" "$work/pair/b.$ext_in")
      else
        # shellcheck disable=SC2086
        read -r t c < <(LD_LIBRARY_PATH="$dir/lib" timed "$dir/bin/epsx" convert --force $opts "$in" "$out")
      fi
      times[$name]+="$t "
      cpus[$name]+="$c "
    done
  done
  pnm_ms=$(tr ' ' '\n' <<<"${times[pnm]}" | grep . | median)
  echo "$base"
  printf '  %-16s %9s %9s %12s\n' way "wall ms" "cpu ms" bytes
  for w in "${ways[@]}"; do
    IFS='|' read -r name dir opts <<<"$w"
    ms=$(tr ' ' '\n' <<<"${times[$name]}" | grep . | median)
    cpu=$(tr ' ' '\n' <<<"${cpus[$name]}" | grep . | median)
    if [[ $name == pnm ]]; then
      f=$(ls "$work"/out.p?m)
    elif [[ $name == 2\ at\ once* ]]; then
      f="$work/${name// /_}/a.png"
    else
      f="$work/${name// /_}.png"
    fi
    printf '  %-16s %9s %9s %12d bytes %6.2fx pnm\n' "$name" "$ms" "$cpu" "$(stat -c %s "$f")" \
      "$(awk -v a="$ms" -v b="$pnm_ms" 'BEGIN{print a/b}')"
  done
  unset times cpus
done
