#!/usr/bin/env bash
# epsx convert's vector outputs (PDF, SVG, EPS), checked by tools that are
# not ours: poppler's pdfinfo, pdffonts, pdfimages and pdftoppm, librsvg's
# rsvg-convert, Ghostscript, Pillow.
#   vector_output_test.sh EPSX SOURCE_DIR
set -euo pipefail
epsx="$1"
src="$2"
corpus="$src/tests/data/corpus/files"
fix="$src/tests/data/vector"
page="$src/tests/data/page"
py=/usr/bin/python3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in pdfinfo pdffonts pdfimages pdftoppm rsvg-convert gs; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh --tests)"
done

# The page of each figure is its box: MediaBox W x H, origin at 0 0, the
# high-resolution box where there is one ((atend) and DOS EPS too).
#   file  width  height
while read -r file w h; do
  "$epsx" convert --force "$file" "$work/box.pdf" 2>"$work/err" || fail "$file: $(cat "$work/err")"
  got="$(pdfinfo -box "$work/box.pdf" | awk '/^MediaBox/ {print $2, $3, $4, $5}')"
  $py - "$got" "$w" "$h" <<'PY' || fail "$file: MediaBox $got, not 0 0 $w $h"
import sys
x0, y0, x1, y1 = map(float, sys.argv[1].split())
w, h = float(sys.argv[2]), float(sys.argv[3])
sys.exit(0 if abs(x0) < 0.01 and abs(y0) < 0.01 and abs(x1 - w) < 0.01 and abs(y1 - h) < 0.01 else 1)
PY
  [[ "$(pdfinfo "$work/box.pdf" | awk '/^PDF version/ {print $3}')" == 1.5 ]] || fail "$file: not PDF 1.5"
done <<LIST
$fix/text_in_offset_box.eps 200.25 100.25
$page/hires_box_at_end.ps 10.2 10.2
$page/box_at_end.ps 100 50
$src/samples/drawing-tiff.eps 200 120
$corpus/deb_advi_bar_jpeg2ps_dct.eps 555 19
$corpus/deb_docbook_caution_im_rgb24.eps 24 24
LIST

# --pdf-version is written as asked; outside 1.3 to 1.7 it is a usage error.
"$epsx" convert --force --pdf-version 1.4 "$fix/text_in_offset_box.eps" "$work/v.pdf"
[[ "$(pdfinfo "$work/v.pdf" | awk '/^PDF version/ {print $3}')" == 1.4 ]] || fail "--pdf-version 1.4"
status=0; "$epsx" convert --force --pdf-version 2.0 "$fix/text_in_offset_box.eps" "$work/v.pdf" 2>/dev/null || status=$?
[[ $status == 2 ]] || fail "--pdf-version 2.0: exit $status"

# Every font embedded as a subset, the standard ones too.
"$epsx" convert --force "$fix/text_in_offset_box.eps" "$work/text.pdf"
fonts="$(pdffonts "$work/text.pdf" | tail -n +3)"
[[ -n $fonts ]] || fail "no font in the PDF"
echo "$fonts" | awk '$(NF-4) != "yes" || $(NF-3) != "yes" {exit 1}' || fail "a font not embedded and subset: $fonts"

# The same picture as the PNG route, through independent renderers: the PDF
# by poppler at 72 dpi, the SVG by librsvg, the EPS by Ghostscript
# (-dEPSCrop) and by epsx again.
compare() {  # picture picture what
  $py - "$1" "$2" <<'PY' || fail "$3"
import sys
from PIL import Image, ImageChops, ImageStat
a = Image.open(sys.argv[1]).convert("RGB")
b = Image.open(sys.argv[2]).convert("RGB")
# A blank reference would match a blank output.
if all(lo == hi for lo, hi in a.getextrema()):
    print("the reference is blank"); sys.exit(1)
# Renderers round a page of fractional points up or to the nearest pixel.
if abs(a.size[0] - b.size[0]) > 1 or abs(a.size[1] - b.size[1]) > 1:
    print("sizes", a.size, b.size); sys.exit(1)
box = (0, 0, min(a.size[0], b.size[0]), min(a.size[1], b.size[1]))
a, b = a.crop(box), b.crop(box)
mean = sum(ImageStat.Stat(ImageChops.difference(a, b)).mean) / 3
print("mean difference", round(mean, 2)); sys.exit(0 if mean < 4 else 1)
PY
}
for file in "$fix/text_in_offset_box.eps" "$corpus/deb_europecv_EuropeFlagCMYK_gs.eps" \
  "$corpus/repo_exiv2_eps-flat_oodraw_ai-3-lev2.eps"; do
  "$epsx" convert --force "$file" "$work/ref.png"
  "$epsx" convert --force "$file" "$work/p.pdf"
  pdftoppm -r 72 -png -singlefile "$work/p.pdf" "$work/poppler"
  compare "$work/ref.png" "$work/poppler.png" "$file: PDF by poppler differs from the PNG"
  "$epsx" convert --force "$file" "$work/s.svg"
  grep -q '<text' "$work/s.svg" && fail "$file: SVG keeps text, not glyph paths"
  rsvg-convert -d 72 -p 72 -b white -o "$work/rsvg.png" "$work/s.svg"
  compare "$work/ref.png" "$work/rsvg.png" "$file: SVG by librsvg differs from the PNG"
  "$epsx" convert --force "$file" "$work/e.eps"
  grep -aq setpagedevice "$work/e.eps" && fail "$file: the EPS asks for a page device"
  [[ "$(grep -ac '^%%Page:' "$work/e.eps")" == 1 ]] || fail "$file: the EPS is not one page"
  gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=png16m -r72 -dTextAlphaBits=4 -dGraphicsAlphaBits=4 \
    -sOutputFile="$work/gs.png" "$work/e.eps"
  compare "$work/ref.png" "$work/gs.png" "$file: EPS by Ghostscript differs from the PNG"
  "$epsx" convert --force "$work/e.eps" "$work/back.png"
  compare "$work/ref.png" "$work/back.png" "$file: EPS read back by epsx differs"
  "$epsx" convert --force --mode 2 "$work/e.eps" "$work/back2.png"
  compare "$work/ref.png" "$work/back2.png" "$file: EPS by the PDF route differs"
done
# The EPS's boxes are the page's.
"$epsx" convert --force "$fix/text_in_offset_box.eps" "$work/e.eps"
grep -aq '^%%BoundingBox: 0 0 201 101$' "$work/e.eps" || fail "EPS %%BoundingBox: $(grep -a BoundingBox "$work/e.eps")"
grep -aq '^%%HiResBoundingBox: 0 0 200.25' "$work/e.eps" || fail "EPS %%HiResBoundingBox"
# An EPS from a PDF (the journals' case) and from the SVG drawing's PDF alike.
"$epsx" convert --force "$work/text.pdf" "$work/from_pdf.eps"
grep -aq '^%%BoundingBox: 0 0 201 101$' "$work/from_pdf.eps" || fail "EPS from PDF: box"

# Raster data lossless: hello.eps's hex raster comes out bit for bit.
"$epsx" convert --force "$src/samples/hello.eps" "$work/hello.pdf"
pdfimages -list "$work/hello.pdf" | awk 'NR == 3 && $9 != "image" {exit 1}' || fail "hello.eps's raster re-encoded"
pdfimages -png "$work/hello.pdf" "$work/hello"
$py - "$work/hello-000.png" "$src/samples/hello.pgm" <<'PY' || fail "hello.eps's raster not bit for bit"
import sys
from PIL import Image
a, b = Image.open(sys.argv[1]).convert("L"), Image.open(sys.argv[2]).convert("L")
sys.exit(0 if a.size == b.size and a.tobytes() == b.tobytes() else 1)
PY
# JPEG data passed through untouched.
"$epsx" convert --force "$corpus/deb_advi_bar_jpeg2ps_dct.eps" "$work/dct.pdf"
pdfimages -list "$work/dct.pdf" | awk 'NR == 3 && $9 != "jpeg" {exit 1}' || fail "the JPEG was not passed through"
pdfimages -j "$work/dct.pdf" "$work/dct"
$py - "$work/dct-000.jpg" "$corpus/deb_advi_bar_jpeg2ps_dct.eps" <<'PY' || fail "the JPEG's bytes changed"
import base64, sys
jpeg = open(sys.argv[1], "rb").read()
eps = open(sys.argv[2], "rb").read()
# The figure's data: the ASCII85 lines after the procedure that reads them
# ("} exec"), up to "~>".
at = eps.index(b"} exec") + len(b"} exec")
data = eps[at:eps.index(b"~>", at) + 2].strip()
original = base64.a85decode(data, adobe=True, ignorechars=b" \t\r\n")
# Ghostscript's pass-through ends the stream with an end-of-image marker of
# its own after the one the data has; the data before it are the figure's.
sys.exit(0 if jpeg in (original, original + b"\xff\xd9") else 1)
PY

# Every page of a document, each on its own box; --page N one; past the last none.
"$epsx" convert --force "$page/two_page_sizes.ps" "$work/two.pdf"
[[ "$(pdfinfo -f 1 -l 2 -box "$work/two.pdf" | awk '/MediaBox/ {printf "%s %s;", $6, $7}')" == "200.00 100.00;450.00 300.00;" ]] ||
  fail "two_page_sizes.ps: pages $(pdfinfo -f 1 -l 2 -box "$work/two.pdf" | grep MediaBox)"
"$epsx" convert --force --page 2 "$page/two_page_sizes.ps" "$work/second.pdf"
[[ "$(pdfinfo "$work/second.pdf" | awk '/^Pages/ {print $2}')" == 1 ]] || fail "--page 2: not one page"
pdfinfo -box "$work/second.pdf" | grep -q 'MediaBox: *0.00 *0.00 *450.00 *300.00' || fail "--page 2: not the second page"
# EPS of a document: its first page, or the one asked for.
"$epsx" convert --force "$page/two_page_sizes.ps" "$work/first.eps"
[[ "$(grep -ac '^%%Page:' "$work/first.eps")" == 1 ]] || fail "EPS of two pages: not one page"
grep -aq '^%%BoundingBox: 0 0 200 100$' "$work/first.eps" || fail "EPS of two pages: not the first"
"$epsx" convert --force --page 2 "$page/two_page_sizes.ps" "$work/second.eps"
grep -aq '^%%BoundingBox: 0 0 450 300$' "$work/second.eps" || fail "EPS --page 2: not the second page"
# A PDF input: copied whole, or page-selected.
"$epsx" convert --force "$work/two.pdf" "$work/copy.pdf"
cmp -s "$work/two.pdf" "$work/copy.pdf" || fail "a PDF asked for whole is not copied"
"$epsx" convert --force --page 2 "$work/two.pdf" "$work/sel.svg"
grep -q 'width="450pt" height="300pt"' "$work/sel.svg" || fail "SVG of a PDF's page 2: $(head -c 300 "$work/sel.svg")"

# Batches: --format pdf, each output beside its name in --outdir.
mkdir "$work/out"
"$epsx" convert --format pdf --outdir "$work/out" --jobs 2 "$fix/text_in_offset_box.eps" "$page/box_at_end.ps" 2>/dev/null
[[ -s "$work/out/text_in_offset_box.pdf" && -s "$work/out/box_at_end.pdf" ]] || fail "batch to PDF"

# Bad input: the raster route's codes, and nothing left behind.
#   expected-code  options  input  output
while read -r code options file out; do
  [[ $options == - ]] && options=""
  status=0
  # shellcheck disable=SC2086
  timeout 60 "$epsx" convert $options "$file" "$work/$out" 2>"$work/err" || status=$?
  [[ $status == 1 ]] || fail "$file -> $out: exit $status ($(cat "$work/err"))"
  grep -q "$code" "$work/err" || fail "$file -> $out: $(cat "$work/err"), not $code"
  [[ ! -e "$work/$out" ]] || fail "$file -> $out: output left behind"
  [[ -z "$(find "$work" -maxdepth 1 -name '.*' -newer "$work/err")" ]] || fail "$file -> $out: a temporary left"
done <<LIST
ERROR_FILE_OPEN - $fix/missing.eps bad1.pdf
ERROR_INVALID_FORMAT - $src/tests/data/tiff/grey8.tif bad2.pdf
ERROR_TIME_LIMIT --time-limit=1 $fix/loops_for_ever.eps loop.pdf
ERROR_TIME_LIMIT --time-limit=1 $fix/loops_for_ever.eps loop.svg
ERROR_TIME_LIMIT --time-limit=1 $fix/loops_for_ever.eps loop.eps
ERROR_RENDER_FAILED - $fix/ends_in_an_error.ps none.pdf
ERROR_NO_SUCH_PAGE --page=9 $page/two_page_sizes.ps nine.pdf
ERROR_NO_SUCH_PAGE --page=9 $page/two_page_sizes.ps nine.eps
ERROR_NO_SUCH_PAGE --page=9 $work/two.pdf nine_of_pdf.pdf
ERROR_NO_SUCH_PAGE --page=9 $work/two.pdf nine_of_pdf.svg
ERROR_NO_SUCH_PAGE --page=9 $work/two.pdf nine_of_pdf.eps
LIST
echo "vector outputs: all passed"
