#!/usr/bin/env bash
# epsx convert --background: transparent gives RGBA PNG and TIFF whose alpha
# is the renderer's (nothing drawn: alpha 0; drawn: 255), on the warm renderer
# and one-shot, for PostScript and PDF; #RRGGBB shows that colour where
# nothing was drawn; white is today's picture byte for byte; formats without
# alpha and bad values are usage errors. Pillow reads every picture.
set -euo pipefail
epsx="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "background: $*" >&2; exit 1; }
python=/usr/bin/python3 # Debian's, with python3-pil

# A 100 x 100 point box with a blue 40 x 40 square at (20, 20): 1600 pixels
# drawn at 72 dpi, 8400 left alone.
printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 100 100\n%%%%EndComments\n0 0 1 setrgbcolor 20 20 40 40 rectfill\nshowpage\n' >square.eps
gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=pdfwrite -sOutputFile=square.pdf square.eps

# Prints "MODE CLEAR OPAQUE CORNER CENTRE" of a picture: pixels of alpha 0
# and 255 (all opaque without alpha), the pixel at (2, 2) and at (40, 60).
describe() {
  "$python" - "$1" <<'PY'
import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
alpha = list(im.getchannel("A").getdata()) if im.mode == "RGBA" else [255] * (im.width * im.height)
fmt = lambda p: ",".join(str(v) for v in (p if isinstance(p, tuple) else (p,)))
print(im.mode, alpha.count(0), alpha.count(255), fmt(im.getpixel((2, 2))), fmt(im.getpixel((40, 60))))
PY
}

expect() { # name want got
  [[ "$3" == "$2" ]] || fail "$1: got '$3', want '$2'"
}

for renderer in warm one-shot; do
  if [[ $renderer == one-shot ]]; then export KV_GS_PROGRAM="$(command -v gs)"; fi
  for input in square.eps square.pdf; do
    for output in t.png t.tiff; do
      rm -f "$output"
      "$epsx" convert --background transparent "$input" "$output" || fail "$renderer $input $output refused"
      expect "$renderer $input $output" "RGBA 8400 1600 255,255,255,0 0,0,255,255" "$(describe "$output")"
      if [[ $output == t.tiff ]]; then
        tiffinfo t.tiff | grep -q 'Extra Samples: 1<unassoc-alpha>' || fail "$input: the TIFF's alpha is not marked"
      fi
    done
    "$epsx" convert --force --background '#FF8000' "$input" orange.png
    expect "$renderer $input #FF8000" "RGB 0 10000 255,128,0 0,0,255" "$(describe orange.png)"
  done
  unset KV_GS_PROGRAM
done

# White is the picture without the option; a raster keeps its own pixels.
"$epsx" convert square.eps plain.png
"$epsx" convert --background white square.eps white.png
cmp -s plain.png white.png || fail "--background white differs from the default"
expect "white" "RGB 0 10000 255,255,255 0,0,255" "$(describe white.png)"

# Refused before any work, nothing written.
for args in "--background transparent square.eps t.pgm" "--background transparent square.eps t.ppm" \
  "--background transparent square.eps t.jpg" "--background transparent square.eps t.webp" \
  "--background transparent --format jpeg square.eps" "--background red square.eps o.png" \
  "--background #12345 square.eps o.png" "--background #12345g square.eps o.png"; do
  rm -f t.pgm t.ppm t.jpg t.webp square.jpg o.png
  # shellcheck disable=SC2086
  if "$epsx" convert $args 2>err; then fail "accepted: $args"; else status=$?; fi
  expect "exit status of $args" 2 "$status"
  grep -q -- "--background" err || fail "$args: no word of --background: $(cat err)"
  [[ -z "$(ls t.pgm t.ppm t.jpg t.webp square.jpg o.png 2>/dev/null)" ]] || fail "$args: an output was written"
done
echo "background: transparent, colour, white and refusals as expected"
