#!/usr/bin/env bash
# epsx save reads pictures from strangers: a few bytes that claim a picture
# of 2^28 pixels are refused as damaged before the pixels are allocated, so
# they pass in an address space far smaller than such a picture.
#   picture_bounds_test.sh EPSX "CXX_FLAGS"
set -euo pipefail
epsx="$1"
flags="${2:-}"
# The sanitizers reserve terabytes of address space: no limit can be set there.
if [[ $flags == *-fsanitize* ]]; then echo "skipped under sanitizers"; exit 0; fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A plain PPM of 16384 x 16384 with one sample, and a PNG whose header says
# 16384 x 16384 RGB and whose data holds a few bytes: 768 MiB each if loaded.
printf 'P3\n16384 16384\n255\n0\n' >"$work/plain.ppm"
python3 - "$work/claims.png" <<'PY'
import struct, sys, zlib
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
head = struct.pack(">IIBBBBB", 16384, 16384, 8, 2, 0, 0, 0)
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b""))
PY

for picture in plain.ppm claims.png; do
  status=0
  (ulimit -v 400000; "$epsx" save "$work/$picture" "$work/out.eps") 2>"$work/err" || status=$?
  [[ $status == 1 ]] || fail "$picture: exit $status ($(cat "$work/err"))"
  grep -q ERROR_DAMAGED_FILE "$work/err" || fail "$picture: not refused as damaged: $(cat "$work/err")"
  [[ ! -e $work/out.eps ]] || fail "$picture: an output was left"
done
echo "large claims refused before allocation"
