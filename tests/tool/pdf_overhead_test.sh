#!/usr/bin/env bash
# What a PDF from epsx convert carries besides the drawing. Its graphics
# state: the document's own transfer, black-generation and under-colour-
# removal functions and stroke adjustment, and none of the renderer's
# defaults, each figure alone (the pool's first run) and in a batch (warm
# renderers), since both select pdfwrite from the job. Its metadata: a
# PostScript document's in the information dictionary only, a PDF's kept.
#   pdf_overhead_test.sh EPSX SOURCE_DIR
set -euo pipefail
epsx="$1"
fix="$2/tests/data/vector"
page="$2/tests/data/page"
py=/usr/bin/python3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# What a PDF holds, looked for in its objects and in its Flate streams
# (object streams): the first line the transfer, BG, UCR and stroke-
# adjustment keys of its ExtGStates, sorted ("-" if none), the second
# whether it has an XMP stream (/Metadata).
scan() {
  $py - "$1" <<'PY'
import re, sys, zlib
data = open(sys.argv[1], "rb").read()
texts = [data]
for m in re.finditer(rb"stream\r?\n", data):
    try:
        texts.append(zlib.decompressobj().decompress(data[m.end():]))
    except zlib.error:
        pass
found = set()
for text in texts:
    for d in re.finditer(rb"<<([^<>]*/Type\s*/ExtGState[^<>]*)>>", text):
        found.update(k.decode() for k in re.findall(rb"/(TR2?|BG2?|UCR2?|SA)(?![A-Za-z0-9])", d.group(1)))
print(" ".join(sorted(found)) or "-")
print("xmp" if any(re.search(rb"/Metadata\b", t) for t in texts) else "no xmp")
PY
}
keys() { local s; s="$(scan "$1")"; echo "${s%%$'\n'*}"; }
has_xmp() { local s; s="$(scan "$1")"; [[ ${s##*$'\n'} == xmp ]]; }

#   figure  keys its PDF's ExtGStates hold
cases="plain_drawing.eps -
text_in_offset_box.eps -
own_transfer.eps TR
own_bg_ucr.eps BG UCR
own_stroke_adjust.eps SA"

mkdir -p "$work/batch"
inputs=()
while read -r file _; do inputs+=("$fix/$file"); done <<<"$cases"
"$epsx" convert --jobs 2 --format pdf --outdir "$work/batch" "${inputs[@]}" >/dev/null 2>"$work/err" ||
  fail "batch: $(cat "$work/err")"
while read -r file want; do
  "$epsx" convert --force "$fix/$file" "$work/one.pdf" 2>"$work/err" || fail "$file: $(cat "$work/err")"
  got="$(keys "$work/one.pdf")"
  [[ $got == "$want" ]] || fail "$file alone: ExtGState keys '$got', expected '$want'"
  got="$(keys "$work/batch/${file%.eps}.pdf")"
  [[ $got == "$want" ]] || fail "$file in a batch: ExtGState keys '$got', expected '$want'"
done <<<"$cases"

# No XMP stream for a PostScript document (it would repeat the information
# dictionary), on every route: alone, in a batch, one page selected (pdfwrite
# chosen on the command line). The dictionary still has the comments' title
# and creator. A PDF's own metadata stays when a page of it is selected.
"$epsx" convert --force "$fix/plain_drawing.eps" "$work/meta.pdf"
"$epsx" convert --force --page 1 "$page/two_page_sizes.ps" "$work/first.pdf"
for pdf in "$work/meta.pdf" "$work/batch/plain_drawing.pdf" "$work/first.pdf"; do
  ! has_xmp "$pdf" || fail "$(basename "$pdf"): an XMP stream"
done
for pdf in "$work/meta.pdf" "$work/batch/plain_drawing.pdf"; do
  info="$(pdfinfo "$pdf")"
  grep -q '^Title: *Plain drawing$' <<<"$info" && grep -q '^Creator: *by hand$' <<<"$info" ||
    fail "$(basename "$pdf"): the comments' title and creator are not in the information dictionary"
done
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -dEPSCrop -sOutputFile="$work/gs.pdf" "$fix/plain_drawing.eps"
has_xmp "$work/gs.pdf" || fail "Ghostscript's PDF has no XMP stream to keep"
"$epsx" convert --force --page 1 "$work/gs.pdf" "$work/gs_page.pdf"
has_xmp "$work/gs_page.pdf" || fail "a page of a PDF: its XMP stream dropped"
echo "PDF overhead: all passed"
