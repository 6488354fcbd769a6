#!/usr/bin/env bash
# --tight end to end: the drawn box epsx measures is Ghostscript's bbox
# device's own (run here directly, on a sheet moved so that marks below
# the origin count too), it becomes the raster page, `info --tight` shows
# it beside the declared box, and `convert --tight IN OUT.eps` writes IN
# with only its box comments changed (a DOS EPS file's preview byte for
# byte). A page that draws nothing, a loop and a page flood end with their
# result codes and leave no output.
#   tight_test.sh EPSX DATA CORPUS
set -euo pipefail
epsx="$1"
data="$2"
corpus="$3"
py=/usr/bin/python3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Every run is bounded: a hang fails the test rather than the suite's clock.
run() { timeout 120 "$@"; }
# The size a PPM or PGM file epsx wrote says, as WxH.
size_of() { head -c 40 "$1" | tr '\n' ' ' | awk '{print $2 "x" $3}'; }

# Ghostscript's boxes for every page of a PostScript file, one
# "llx lly urx ury" line a page ("none" for no mark), the program's origin
# put 20000 points into the sheet.
gs_boxes() {
  gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=bbox \
    -c "<< /PageSize [40000 40000] /BeginPage { pop 20000 20000 translate } >> setpagedevice" -f "$1" 2>&1 |
    awk '/^%%HiResBoundingBox:/ { if ($2 == $4) print "none"; else printf "%.3f %.3f %.3f %.3f\n", $2-20000, $3-20000, $4-20000, $5-20000 }'
}

# epsx's boxes, one line a page as gs_boxes gives them.
epsx_boxes() {
  run "$epsx" info --tight --json "$1" | $py -c '
import json, sys
for b in json.loads(sys.stdin.read())["drawn_boxes"]:
    print("none" if b is None else " ".join("%.3f" % v for v in b))'
}

# Both lists: as many pages, the same pages drawn, every side within 0.05 pt
# (the device's pixel, 0.018 pt, on either sheet, and our snap of 0.02).
same_boxes() {
  $py - "$1" "$2" "$3" <<'PY' || fail "$3: epsx $(echo "$1" | paste -sd/) against gs $(echo "$2" | paste -sd/)"
import sys
a, b = sys.argv[1].split("\n"), sys.argv[2].split("\n")
assert len(a) == len(b), (a, b)
for x, y in zip(a, b):
    assert (x == "none") == (y == "none"), (x, y)
    if x != "none":
        assert all(abs(float(p) - float(q)) <= 0.05 for p, q in zip(x.split(), y.split())), (x, y)
PY
}

# 1. Drawn boxes against Ghostscript: the fixtures and corpus files whose
# box is wrong (none, 0 0 0 0 in the header, marks outside it) or loose.
for f in "$data/square_in_big_box.eps" "$data/atend_crlf.eps" "$data/pages.ps" \
  "$corpus/repo_pillow_zero_bb.eps" "$corpus/repo_pillow_reqd_showpage.eps" \
  "$corpus/deb_pst-flags_Belize_cairo_rgb.eps" "$corpus/repo_mdx_mathematica.eps" \
  "$corpus/derived_ctrlD_pnmtops_grey.eps"; do
  ours="$(epsx_boxes "$f")"
  theirs="$(gs_boxes "$f")"
  [[ -n $ours ]] || fail "$f: no box"
  same_boxes "$ours" "$theirs" "$f"
done
[[ "$(epsx_boxes "$data/square_in_big_box.eps")" == "200.000 200.000 300.000 300.000" ]] ||
  fail "the square: $(epsx_boxes "$data/square_in_big_box.eps")"
[[ "$(epsx_boxes "$data/pages.ps" | paste -sd/)" == "100.000 100.000 150.000 120.000/none/10.000 300.000 210.000 340.000" ]] ||
  fail "pages: $(epsx_boxes "$data/pages.ps" | paste -sd/)"
[[ "$(epsx_boxes "$data/atend_crlf.eps")" == "-20.000 -10.000 40.000 20.000" ]] ||
  fail "below the origin: $(epsx_boxes "$data/atend_crlf.eps")"

# 2. The drawn box is the raster page: the 500 x 500 box around a 100 x 100
# square gives 100 x 100 black pixels at 72 dpi, 200 x 200 at 144; a page
# of a document its own box.
run "$epsx" convert --tight --grey "$data/square_in_big_box.eps" "$work/square.pgm"
$py - "$work/square.pgm" <<'PY' || fail "the square's page"
import sys
d = open(sys.argv[1], "rb").read()
assert d.startswith(b"P5\n100 100\n255\n"), d[:20]
assert set(d[15:]) == {0} and len(d) == 15 + 100 * 100
PY
run "$epsx" convert --tight --dpi 144 "$data/square_in_big_box.eps" "$work/square144.ppm"
[[ $(size_of "$work/square144.ppm") == 200x200 ]] || fail "144 dpi: $(size_of "$work/square144.ppm")"
run "$epsx" convert --tight --page 3 "$data/pages.ps" "$work/page3.ppm"
[[ $(size_of "$work/page3.ppm") == 200x40 ]] || fail "page 3: $(size_of "$work/page3.ppm")"
info="$(run "$epsx" info --tight --json "$data/square_in_big_box.eps")"
[[ $info == *'"width":100,"height":100'* && $info == *'"drawn_boxes":[[200,200,300,300]]'* ]] || fail "info: $info"

# 3. Nothing drawn, or a page without a mark: ERROR_NOTHING_DRAWN, and no
# output left; nor from a loop (the time limit) or a flood of pages.
expect_error() {  # NAME CODE ARGS...
  local name=$1 code=$2 status=0
  shift 2
  run "$epsx" "$@" >"$work/out" 2>"$work/err" || status=$?
  [[ $status == 1 ]] || fail "$name: exit $status"
  grep -q -- "$code" "$work/err" || fail "$name: $(cat "$work/err")"
}
for out in none.png none.eps; do
  expect_error "nothing drawn to $out" ERROR_NOTHING_DRAWN convert --tight "$data/nothing_drawn.eps" "$work/$out"
  [[ ! -e $work/$out ]] || fail "$out was left"
done
expect_error "a page of no mark" ERROR_NOTHING_DRAWN convert --tight --page 2 "$data/pages.ps" "$work/page2.png"
[[ ! -e $work/page2.png ]] || fail "page2.png was left"
expect_error "info of nothing drawn" ERROR_NOTHING_DRAWN info --tight "$data/nothing_drawn.eps"
expect_error "a loop" ERROR_TIME_LIMIT convert --tight --time-limit 1 "$data/loop.eps" "$work/loop.eps"
[[ ! -e $work/loop.eps ]] || fail "loop.eps was left"
expect_error "a flood of pages" ERROR_NOT_SUPPORTED info --tight "$data/many_pages.ps"
status=0
"$epsx" convert --tight --full-page "$data/square_in_big_box.eps" "$work/x.png" 2>/dev/null || status=$?
[[ $status == 2 ]] || fail "--tight --full-page: exit $status"

# 4. EPS out: only the box comments change, and the new box is the drawn one.
tight_eps() {  # IN OUT: rewrites and checks what changed against EXPECTED lines (stdin)
  run "$epsx" convert --tight "$1" "$2"
  diff <(tr -d '\r' <"$1") <(tr -d '\r' <"$2") | grep '^[<>]' >"$work/changed" || true
  diff - "$work/changed" || fail "$1: other lines changed"
}
tight_eps "$data/square_in_big_box.eps" "$work/square.eps" <<'LINES'
< %%BoundingBox: 0 0 500 500
< %%HiResBoundingBox: 0.0 0.0 500.0 500.0
> %%BoundingBox: 200 200 300 300
> %%HiResBoundingBox: 200 200 300 300
LINES
tight_eps "$data/atend_crlf.eps" "$work/atend.eps" <<'LINES'
< %%BoundingBox: 0 0 10 10
> %%BoundingBox: -20 -10 40 20
> %%HiResBoundingBox: -20 -10 40 20
LINES
[[ $(tr -cd '\n' <"$work/atend.eps" | wc -c) == $(tr -cd '\r' <"$work/atend.eps" | wc -c) ]] ||
  fail "atend.eps: line ends not all CR LF"
# A corpus file whose header box is 0 0 0 0 and whose trailer's leaves
# marks out.
run "$epsx" convert --tight "$corpus/repo_pillow_zero_bb.eps" "$work/zero_bb.eps"
for f in "$work/square.eps" "$work/atend.eps" "$work/zero_bb.eps"; do
  # Declared and drawn now agree, by epsx and by Ghostscript.
  same_boxes "$(epsx_boxes "$f")" "$(gs_boxes "$f")" "$f"
  row="$(run "$epsx" info --tight "$f" | tail -1)"
  $py - "$row" <<'PY' || fail "$f: declared and drawn differ: $row"
import sys
cols = sys.argv[1].split()
box, drawn = [c for c in cols if c.count(",") == 3][:2]
assert all(abs(float(a) - float(b)) <= 0.05 for a, b in zip(box.split(","), drawn.split(","))), (box, drawn)
PY
done
# Ghostscript's own crop of the new file: the tight page, pixel for pixel
# (its PGM header carries a comment of its own).
gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=pgmraw -sOutputFile="$work/gs.pgm" "$work/square.eps"
grep -aq '^100 100$' "$work/gs.pgm" && cmp <(tail -c 10000 "$work/gs.pgm") <(tail -c 10000 "$work/square.pgm") ||
  fail "Ghostscript's crop of the new box is not epsx's tight page"

# 5. DOS EPS: the PostScript section rewritten, the header's offsets and
# lengths made to match, the TIFF preview and the gap before it byte for byte.
run "$epsx" convert --tight "$data/dos_square_tiff.eps" "$work/dos.eps"
$py - "$data/dos_square_tiff.eps" "$work/dos.eps" <<'PY' || fail "DOS EPS"
import struct, sys
a, b = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
ha, hb = struct.unpack("<7IH", a[:30]), struct.unpack("<7IH", b[:30])
psa, psb = a[ha[1]:ha[1] + ha[2]], b[hb[1]:hb[1] + hb[2]]
assert hb[1] == ha[1] == 30 and hb[7] == ha[7] == 0xFFFF and hb[3] == hb[4] == 0
assert psb == psa.replace(b"%%BoundingBox: 0 0 500 500\r\n%%HiResBoundingBox: 0.0 0.0 500.0 500.0",
                          b"%%BoundingBox: 200 200 300 300\r\n%%HiResBoundingBox: 200 200 300 300"), psb[:120]
assert b[hb[5]:hb[5] + hb[6]] == a[ha[5]:ha[5] + ha[6]] and hb[6] == ha[6], "the TIFF preview"
assert b[30 + hb[2]:hb[5]] == a[30 + ha[2]:ha[5]] == b"\0\0", "the gap"
assert len(b) == hb[5] + hb[6]
PY
[[ "$(run "$epsx" info --skip-postscript "$work/dos.eps" | tail -1 | awk '{print $6}')" == 8x8 ]] ||
  fail "the TIFF preview does not load: $(run "$epsx" info --skip-postscript "$work/dos.eps")"
[[ "$(epsx_boxes "$work/dos.eps")" == "200.000 200.000 300.000 300.000" ]] || fail "dos.eps: $(epsx_boxes "$work/dos.eps")"

# 6. A PDF: its drawn boxes beside its MediaBox, and its page cut to the
# one asked for, as a PostScript page is; a page turned by /Rotate whose
# MediaBox is off the origin (a 100 x 50 mark at 300 300 of 100 100 600 600)
# is cut as it is shown, 50 x 100.
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sPAPERSIZE=letter -sOutputFile="$work/square.pdf" "$data/pages.ps"
info="$(run "$epsx" info --tight --json "$work/square.pdf")"
[[ $info == *'"declared_box":[0,0,612,792],"drawn_boxes":[[100,100,150,120],null,[10,300,210,340]]'* ]] || fail "PDF: $info"
[[ $info == *'"width":50,"height":20'* ]] || fail "PDF described: $info"
run "$epsx" convert --tight "$work/square.pdf" "$work/pdf.ppm"
[[ $(size_of "$work/pdf.ppm") == 50x20 ]] || fail "a PDF cut: $(size_of "$work/pdf.ppm")"
# Through a PDF (LoadMode 2) and an SVG drawing (3) alike.
for mode in 2 3; do
  run "$epsx" convert --tight --page 3 --mode $mode "$work/square.pdf" "$work/pdf3.ppm"
  [[ $(size_of "$work/pdf3.ppm") == 200x40 ]] || fail "a PDF's page 3 cut, mode $mode: $(size_of "$work/pdf3.ppm")"
done
run "$epsx" convert --tight --grey "$data/turned_offset_page.pdf" "$work/turned.pgm"
$py - "$work/turned.pgm" <<'PY' || fail "the turned PDF page"
import sys
d = open(sys.argv[1], "rb").read()
assert d.startswith(b"P5\n50 100\n255\n"), d[:20]
assert set(d[14:]) == {0} and len(d) == 14 + 50 * 100
PY
expect_error "a PDF page of no mark" ERROR_NOTHING_DRAWN convert --tight --page 2 "$work/square.pdf" "$work/pdf2.png"
[[ ! -e $work/pdf2.png ]] || fail "pdf2.png was left"

# 7. A batch: the declared and the drawn box side by side for every file; a
# TIFF file among them is described as it is, with nothing to measure.
tiff="$(dirname "$data")/tiff/grey8.tif"
run "$epsx" info --tight "$data/square_in_big_box.eps" "$corpus/repo_pillow_zero_bb.eps" "$work/square.eps" \
  "$tiff" >"$work/table"
head -1 "$work/table" | grep -q 'BOX  *DRAWN' || fail "table: $(head -1 "$work/table")"
grep -q '0,0,500,500  *200,200,300,300' "$work/table" || fail "table: $(cat "$work/table")"
grep -q 'grey8.tif .* -  *-  .*SUCCESS' "$work/table" || fail "table: $(cat "$work/table")"

# 8. Through a PDF (LoadMode 2) and an SVG drawing (3): the distiller draws
# the program on the drawn box of the page asked for.
for mode in 2 3; do
  run "$epsx" convert --tight --mode $mode "$data/square_in_big_box.eps" "$work/mode$mode.ppm"
  [[ $(size_of "$work/mode$mode.ppm") == 100x100 ]] || fail "mode $mode: $(size_of "$work/mode$mode.ppm")"
done
run "$epsx" convert --tight --mode 2 --page 3 "$data/pages.ps" "$work/mode2page3.ppm"
[[ $(size_of "$work/mode2page3.ppm") == 200x40 ]] || fail "mode 2, page 3: $(size_of "$work/mode2page3.ppm")"
# 9. Vector outputs on the drawn box: the PDF's MediaBox (poppler's word)
# is the size of Ghostscript's box of the source's page with its origin at
# the lower-left corner (Ghostscript's box of the output is its whole page),
# the SVG is sized so in points, and the EPS made from a PDF says so.
pdf_box() { pdfinfo -box "$1" | awk '/^MediaBox/ {print $2, $3, $4, $5}'; }
out_box() {  # the output page's marks, as gs_boxes gives them, page $2
  gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=bbox -dFirstPage="$2" -dLastPage="$2" "$1" 2>&1 |
    awk '/^%%HiResBoundingBox:/ { printf "%.3f %.3f %.3f %.3f\n", $2, $3, $4, $5 }'
}
near() { $py -c 'import sys; a, b = sys.argv[1].split(), sys.argv[2].split(); assert len(a) == len(b) == 4 and all(abs(float(p) - float(q)) <= 0.05 for p, q in zip(a, b)), (a, b)' "$1" "$2"; }
# IN PAGE (0: none asked; a PDF output of a document is every page, below)
# and the drawn box, as Ghostscript measures it.
while read -r name page box; do
  in="$data/$name"
  [[ $name == square.pdf ]] && in="$work/square.pdf"
  pageArgs=()
  [[ $page != 0 ]] && pageArgs=(--page "$page")
  # A PDF's page is measured where the renderer shows it, not on a sheet.
  if [[ $name == *.pdf ]]; then theirs="$(out_box "$in" "$page")"
  else theirs="$(gs_boxes "$in" | sed -n "$((page > 0 ? page : 1))p")"; fi
  near "$theirs" "$box" || fail "$name: Ghostscript's box $theirs, not $box"
  size="$($py -c 'import sys; b = [float(v) for v in sys.argv[1].split()]; print("%g %g" % (b[2] - b[0], b[3] - b[1]))' "$box")"
  stem="$work/v_${name%.*}_$page"
  run "$epsx" convert --tight "${pageArgs[@]}" "$in" "$stem.pdf"
  near "$(pdf_box "$stem.pdf")" "0 0 $size" || fail "$name page $page: MediaBox $(pdf_box "$stem.pdf"), not 0 0 $size"
  near "$(out_box "$stem.pdf" 1)" "0 0 $size" || fail "$name page $page: the PDF's marks $(out_box "$stem.pdf" 1)"
  run "$epsx" convert --tight "${pageArgs[@]}" "$in" "$stem.svg"
  read -r w h < <(head -c 400 "$stem.svg" | sed -n 's/.*<svg[^>]* width="\([0-9.]*\)pt" height="\([0-9.]*\)pt".*/\1 \2/p')
  near "0 0 $w $h" "0 0 $size" || fail "$name page $page: SVG ${w}x${h}pt, not $size"
  # EPS of a PDF, or of a PostScript document's later page, is made anew.
  if [[ $name == *.pdf || $page -gt 1 ]]; then
    run "$epsx" convert --tight "${pageArgs[@]}" "$in" "$stem.eps"
    hires="$(grep -a -m1 '^%%HiResBoundingBox:' "$stem.eps" | cut -d' ' -f2-)"
    near "$hires" "0 0 $size" || fail "$name page $page: EPS box $hires, not 0 0 $size"
    near "$(gs_boxes "$stem.eps")" "0 0 $size" || fail "$name page $page: the EPS's marks $(gs_boxes "$stem.eps")"
  fi
done <<'CASES'
square_in_big_box.eps 0 200 200 300 300
atend_crlf.eps 0 -20 -10 40 20
pages.ps 3 10 300 210 340
square.pdf 1 100 100 150 120
square.pdf 3 10 300 210 340
turned_offset_page.pdf 1 200 200 250 300
CASES
# A document's every page on the box that holds all their marks, each mark
# in its place on it: page 1's at 100 100 of the union 10 100 210 340.
run "$epsx" convert --tight "$data/pages.ps" "$work/pages.pdf"
[[ "$(pdfinfo "$work/pages.pdf" | awk '/^Pages:/ {print $2}')" == 3 ]] || fail "pages.pdf: $(pdfinfo "$work/pages.pdf")"
near "$(pdf_box "$work/pages.pdf")" "0 0 200 240" || fail "pages.pdf: MediaBox $(pdf_box "$work/pages.pdf")"
near "$(out_box "$work/pages.pdf" 1)" "90 0 140 20" || fail "pages.pdf page 1: $(out_box "$work/pages.pdf" 1)"
near "$(out_box "$work/pages.pdf" 3)" "0 200 200 240" || fail "pages.pdf page 3: $(out_box "$work/pages.pdf" 3)"
# Nothing drawn: no output, whichever vector format.
for out in none.pdf none.svg; do
  expect_error "nothing drawn to $out" ERROR_NOTHING_DRAWN convert --tight "$data/nothing_drawn.eps" "$work/$out"
  [[ ! -e $work/$out ]] || fail "$out was left"
done
for out in page2.pdf page2.svg page2.eps; do
  expect_error "a PDF page of no mark to $out" ERROR_NOTHING_DRAWN convert --tight --page 2 "$work/square.pdf" "$work/$out"
  [[ ! -e $work/$out ]] || fail "$out was left"
done
# A batch: EPS of PostScript is the file with its box comments corrected,
# EPS of PDF is made on the drawn box, PDF of either is cut.
mkdir "$work/batch"
cp "$data/square_in_big_box.eps" "$work/batch/square.eps"
cp "$work/square.pdf" "$work/batch/doc.pdf"
mkdir "$work/batch/eps" "$work/batch/pdf"
run "$epsx" convert --tight --jobs 2 --format eps --outdir "$work/batch/eps" "$work/batch/square.eps" "$work/batch/doc.pdf"
cmp "$work/batch/eps/square.eps" "$work/square.eps" || fail "batch: square.eps is not the one convert rewrote"
grep -aq '^%%BoundingBox: 0 0 50 20' "$work/batch/eps/doc.eps" || fail "batch: doc.eps: $(grep -a Box "$work/batch/eps/doc.eps")"
run "$epsx" convert --tight --jobs 2 --format pdf --outdir "$work/batch/pdf" "$work/batch/square.eps" "$work/batch/doc.pdf"
near "$(pdf_box "$work/batch/pdf/square.pdf")" "0 0 100 100" || fail "batch: square.pdf $(pdf_box "$work/batch/pdf/square.pdf")"
near "$(pdf_box "$work/batch/pdf/doc.pdf")" "0 0 200 240" || fail "batch: doc.pdf $(pdf_box "$work/batch/pdf/doc.pdf")"
echo "tight: all cases passed"
