#!/usr/bin/env bash
# The graphics state a PDF from epsx convert carries: the document's own
# transfer, black-generation and under-colour-removal functions and stroke
# adjustment, and none of the renderer's defaults. Each figure alone (the
# pool's first run) and in a batch (warm renderers), since both select
# pdfwrite from the job.
#   pdf_graphics_state_test.sh EPSX SOURCE_DIR
set -euo pipefail
epsx="$1"
fix="$2/tests/data/vector"
py=/usr/bin/python3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The transfer, BG, UCR and stroke-adjustment keys of every ExtGState in a
# PDF, looked for in its objects and in its Flate streams (object streams),
# sorted, "-" if none.
keys() {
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
PY
}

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
echo "PDF graphics state: all passed"
