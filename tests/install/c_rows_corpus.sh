#!/usr/bin/env bash
# Bitmaps of every layout give the rows written out in rows_layouts.c. Then a
# C program built against the installed header and kernel loads every
# corpus file with KvHostLoadRows; its rows must be byte for byte what
# `epsx convert` writes as PGM (grey) or PPM (RGB), and a file the tool
# refuses must be refused too. Asked for another kind, the rows are the
# tool's other format (grey made RGB, colour made its luma) and RGBA is the
# RGB with every alpha 255.
set -euo pipefail
build="$1"
source="$2"
flags="${3:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
unset KV_LIBRARY_PATH
libdir="$(find "$prefix" -name libKvKrnx.so.1 -printf '%h\n' | head -n 1)"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086
cc -std=c99 -Wall -Wextra -pedantic -Werror $flags -o "$work/load_rows" "$source/tests/install/load_rows.c" \
  $(pkg-config --cflags --libs kvkrnx)
# shellcheck disable=SC2046,SC2086
cc -std=c99 -Wall -Wextra -pedantic -Werror $flags -o "$work/rows_layouts" "$source/tests/install/rows_layouts.c" \
  $(pkg-config --cflags --libs kvkrnx)
export LD_LIBRARY_PATH="$libdir"
"$work/rows_layouts"
epsx="$prefix/bin/epsx"
fail() { echo "c_rows: $*" >&2; exit 1; }

compared=0 refused=0
for file in "$source"/tests/data/corpus/files/*; do
  name="$(basename "$file")"
  if ! "$work/load_rows" "$file" "$work/rows.pnm" natural antialias >"$work/said"; then
    grep -q '^result -' "$work/said" || fail "$name: no result code: $(cat "$work/said")"
    if "$epsx" convert "$file" "$work/tool.pgm" 2>/dev/null; then fail "$name: refused, the tool converts it"; fi
    refused=$((refused + 1))
    continue
  fi
  case "$(head -c 2 "$work/rows.pnm")" in
    P5) ext=pgm other=ppm kind=rgb ;;
    P6) ext=ppm other=pgm kind=grey ;;
    *) fail "$name: not PGM or PPM" ;;
  esac
  "$epsx" convert --force "$file" "$work/tool.$ext" 2>/dev/null || fail "$name: the tool refuses it"
  cmp -s "$work/rows.pnm" "$work/tool.$ext" || fail "$name: rows differ from epsx convert's $ext"
  "$work/load_rows" "$file" "$work/other.pnm" "$kind" antialias >/dev/null || fail "$name: $kind refused"
  "$epsx" convert --force "$file" "$work/tool.$other" 2>/dev/null
  cmp -s "$work/other.pnm" "$work/tool.$other" || fail "$name: $kind rows differ from epsx convert's $other"
  compared=$((compared + 1))
done
[[ $compared -ge 60 ]] || fail "only $compared corpus files loaded"

# RGBA: the RGB samples with an opaque alpha after each.
file="$source/samples/drawing.eps"
"$work/load_rows" "$file" "$work/rgba.pam" rgba antialias >/dev/null
"$epsx" convert --force "$file" "$work/rgb.ppm"
python3 - "$work/rgba.pam" "$work/rgb.ppm" <<'PY'
import sys
pam = open(sys.argv[1], "rb").read()
ppm = open(sys.argv[2], "rb").read()
rgba = pam[pam.index(b"ENDHDR\n") + 7:]
rgb = ppm[ppm.index(b"\n255\n") + 5:]
assert len(rgba) == len(rgb) // 3 * 4 and len(rgb) > 0, "sizes"
assert rgba[3::4] == b"\xff" * (len(rgba) // 4), "alpha not opaque"
assert b"".join(rgba[i:i + 3] for i in range(0, len(rgba), 4)) == rgb, "RGB samples differ"
PY
# The manual page's example, as printed there, writes epsx's PPM at 150 dpi,
# built as C99 and as C++11.
sed -n '/^\.SH EXAMPLE/,/^\.fi/p' "$prefix/share/man/man3/kvhost.3" | sed '1,/^\.nf$/d;$d' | sed 's/\\\\/\\/g' \
  >"$work/example.c"
# shellcheck disable=SC2046,SC2086
cc -std=c99 -Wall -Wextra -Werror $flags -o "$work/example" "$work/example.c" $(pkg-config --cflags --libs kvkrnx)
# shellcheck disable=SC2046,SC2086
g++ -x c++ -std=c++11 -Wall -Wextra -pedantic-errors -Werror $flags -o "$work/example_cxx" "$work/example.c" \
  $(pkg-config --cflags --libs kvkrnx)
"$epsx" convert --force --no-antialias --dpi 150 "$source/samples/drawing.eps" "$work/tool150.ppm"
for example in example example_cxx; do
  "$work/$example" "$source/samples/drawing.eps" >"$work/$example.ppm"
  cmp -s "$work/$example.ppm" "$work/tool150.ppm" || fail "the manual page's example ($example) differs from epsx convert"
done

echo "c_rows: $compared corpus files equal to epsx convert's, $refused refused by both"
