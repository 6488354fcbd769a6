#!/usr/bin/env bash
# Makes docs/readme-picture.png: the DOS EPS sample samples/drawing-tiff.eps as
# the epsx tool loads it two ways, side by side: its TIFF preview (72 dpi,
# enlarged twice without smoothing so its pixels show) and its PostScript
# rendered at 144 dpi.
#
# Needs: the epsx tool (./epsx builds it on first use; or set EPSX to a built
# binary) and ImageMagick's `convert` (Debian package imagemagick). It
# installs nothing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
epsx="${EPSX:-$root/epsx}"
command -v convert >/dev/null || { echo "make-readme-picture: ImageMagick's convert is needed (apt-get install imagemagick)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$epsx" convert --skip-postscript "$root/samples/drawing-tiff.eps" "$work/preview.png"
"$epsx" convert --dpi 144 "$root/samples/drawing-tiff.eps" "$work/rendered.png"

label() {  # label IN TEXT OUT: a caption strip under the picture
  convert "$1" -background white -fill '#222222' -font DejaVu-Sans -pointsize 15 \
    label:"$2" -gravity center -append "$3"
}
convert "$work/preview.png" -filter point -resize 200% "$work/preview2.png"
label "$work/preview2.png" "TIFF preview, 200x120, shown twice as large" "$work/a.png"
label "$work/rendered.png" "PostScript rendered at 144 dpi, 400x240" "$work/b.png"
convert "$work/a.png" -size 16x1 xc:white "$work/b.png" -background white +append \
  -bordercolor white -border 8 -depth 8 -strip "$root/docs/readme-picture.png"
echo "wrote $root/docs/readme-picture.png"
