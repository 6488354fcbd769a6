#!/usr/bin/env bash
# The writer against its peers on three 2000 x 1500 pictures bench_gen makes
# (a colour photograph, a 1-bit line drawing, a grey chart): bytes and the
# time each writer takes, side by side (the writers take turns within each
# run; the median of RUNS), then every file read back by Ghostscript,
# ImageMagick, Pillow and epsx and compared pixel for pixel with the picture.
#   epsx save --dpi 72 with --compress none, rle and flate (--colour auto);
#   pnmtops -noturn -nocenter -equalpixels -dpi 72: plain, -rle,
#     -psfilter -flate -ascii85;
#   ImageMagick's eps, eps2 and eps3; Pillow's EPS save (Debian's python3;
#     it takes no 1-bit picture, so the line drawing goes to it as grey);
#   the streaming floor: stream_floor raw2hex on the picture's raw samples.
# Every file is new (the target is removed before each run), as the peers
# write theirs. Debian's ImageMagick policy forbids its PostScript coders; as
# root, ImageMagick runs in a mount namespace of its own where a copy of the
# policy allows them (the system's file is left as it is). Prints a Markdown
# table.
#
# Usage: bench/publish.sh [BUILD_DIR]     (default: build/bench)
# Environment: RUNS (default 3), WORK (scratch directory, default a fresh one
# under /tmp, removed at the end).
set -euo pipefail
build=${1:-build/bench}
bin=$build/bin
RUNS=${RUNS:-3}
py=/usr/bin/python3
for tool in "$bin/epsx" "$bin/bench_gen" "$bin/stream_floor"; do
  [[ -x $tool ]] || { echo "missing $tool: cmake --preset bench && cmake --build --preset bench" >&2; exit 2; }
done
for tool in pnmtops convert gs; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh --tests)" >&2; exit 2; }
done
own_work=0
if [[ -z ${WORK:-} ]]; then
  WORK=$(mktemp -d)
  own_work=1
fi
cleanup() { if ((own_work)); then rm -rf "$WORK"; fi; }
trap cleanup EXIT
epsx=$(realpath "$bin/epsx")
policy=$WORK/policy.xml
sed 's/rights="none" pattern="\(PS\|PS2\|PS3\|EPS\)"/rights="read|write" pattern="\1"/' \
  /etc/ImageMagick-6/policy.xml >"$policy" 2>/dev/null || true
im() {
  if [[ $(id -u) -eq 0 && -s $policy ]] && command -v unshare >/dev/null; then
    unshare -m sh -c 'mount --bind "$0" /etc/ImageMagick-6/policy.xml && exec convert "$@"' "$policy" "$@"
  else
    convert "$@"
  fi
}
export -f im
export policy
floor=$(realpath "$bin/stream_floor")
cd "$WORK"

"$OLDPWD/$bin/bench_gen" picture photo 2000 1500 photo.ppm
"$OLDPWD/$bin/bench_gen" picture line 2000 1500 line.pbm
"$OLDPWD/$bin/bench_gen" picture chart 2000 1500 chart.pgm
# The raw samples, for the floor.
for p in photo.ppm line.pbm chart.pgm; do
  $py -c "import sys; d=open(sys.argv[1],'rb').read(); n={'P6':3,'P5':1,'P4':0}[d[:2].decode()]
h=d.split(b'\n',3 if n else 2); open(sys.argv[2],'wb').write(h[-1])" "$p" "${p%.*}.raw"
done

writers=(epsx-none epsx-rle epsx-flate pnmtops pnmtops-rle pnmtops-flate im-eps im-eps2 im-eps3 pillow floor)
write() {  # write WRITER PICTURE OUT
  local w=$1 in=$2 out=$3
  case $w in
    epsx-none) "$epsx" save --dpi 72 --compress none "$in" "$out" ;;
    epsx-rle) "$epsx" save --dpi 72 --compress rle "$in" "$out" ;;
    epsx-flate) "$epsx" save --dpi 72 --compress flate "$in" "$out" ;;
    pnmtops) pnmtops -noturn -nocenter -equalpixels -dpi 72 "$in" >"$out" 2>/dev/null ;;
    pnmtops-rle) pnmtops -noturn -nocenter -equalpixels -dpi 72 -rle "$in" >"$out" 2>/dev/null ;;
    pnmtops-flate) pnmtops -noturn -nocenter -equalpixels -dpi 72 -psfilter -flate -ascii85 "$in" >"$out" 2>/dev/null ;;
    im-eps) im "$in" "eps:$out" ;;
    im-eps2) im "$in" "eps2:$out" ;;
    im-eps3) im "$in" "eps3:$out" ;;
    pillow)
      $py -c "import sys; from PIL import Image; i = Image.open(sys.argv[1])
(i.convert('L') if i.mode == '1' else i).save(sys.argv[2], 'EPS')" "$in" "$out" ;;
    floor) "$floor" raw2hex "${in%.*}.raw" "$out" ;;
  esac
}

now() { date +%s%N; }
declare -A times
for ((run = 0; run < RUNS; ++run)); do
  for p in photo.ppm line.pbm chart.pgm; do
    for w in "${writers[@]}"; do
      out="${p%.*}.$w.eps"
      rm -f "$out"
      start=$(now)
      write "$w" "$p" "$out" || rm -f "$out"  # a writer that refuses the picture is named in the table
      end=$(now)
      times[$p.$w]+="$(((end - start) / 100000)) "
    done
  done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)] / 10}'; }

# Read-back: each file against the picture, by each reader.
$py - "$epsx" "${writers[@]}" <<'PY' >readback.txt
import subprocess, sys
from PIL import Image, ImageChops
epsx, writers = sys.argv[1], [w for w in sys.argv[2:] if w != 'floor']
for pic in ['photo.ppm', 'line.pbm', 'chart.pgm']:
    want = Image.open(pic).convert('RGB')
    for w in writers:
        eps = pic.rsplit('.', 1)[0] + '.' + w + '.eps'
        marks = []
        readers = {
            'gs': ['gs', '-q', '-dSAFER', '-dBATCH', '-dNOPAUSE', '-dEPSCrop', '-r72', '-sDEVICE=ppmraw', '-sOutputFile=rb.ppm', eps],
            'im': ['bash', '-c', 'im -density 72 "$0" rb.ppm', eps],
            'epsx': [epsx, 'convert', '--force', eps, 'rb.ppm'],
        }
        for name in ['gs', 'im', 'pillow', 'epsx']:
            try:
                if name == 'pillow':
                    got = Image.open(eps)
                    got.load()
                else:
                    subprocess.run(readers[name], check=True, capture_output=True, timeout=300)
                    got = Image.open('rb.ppm')
                got = got.convert('RGB')
                ok = got.size == want.size and ImageChops.difference(got, want).getbbox() is None
            except Exception:
                ok = False
            marks.append('yes' if ok else 'no')
        print(pic, w, ' '.join(marks))
PY

echo "| picture | writer | bytes | ms | gs | ImageMagick | Pillow | epsx |"
echo "|---|---|--:|--:|:-:|:-:|:-:|:-:|"
for p in photo.ppm line.pbm chart.pgm; do
  for w in "${writers[@]}"; do
    out="${p%.*}.$w.eps"
    marks="- - - -"
    [[ $w != floor ]] && marks=$(awk -v p="$p" -v w="$w" '$1 == p && $2 == w {print $3, $4, $5, $6}' readback.txt)
    read -r g i pl e <<<"$marks"
    if [[ ! -f $out ]]; then
      printf "| %s | %s | refused | | | | | |\n" "${p%.*}" "$w"
      continue
    fi
    printf "| %s | %s | %'d | %s | %s | %s | %s | %s |\n" "${p%.*}" "$w" "$(stat -c%s "$out")" "$(median "${times[$p.$w]}")" "$g" "$i" "$pl" "$e"
  done
done
