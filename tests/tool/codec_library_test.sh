#!/usr/bin/env bash
# The encoders and readers behind libpng, libtiff, libjpeg and libwebp are
# opened on first use (libEpsxCodecs.so in the kernel's module folder):
#  - a start that needs none of them (the version, info, PPM output) links
#    none of those libraries;
#  - without the library, those formats fail with a message that names it
#    and leave no file, while PPM output and info work as before.
# Usage: codec_library_test.sh EPSX SAMPLES_DIR [CXX_FLAGS]
set -euo pipefail
epsx=$1
samples=$2
# Under AddressSanitizer epsx links libjpeg from the start (tools/epsx/CMakeLists.txt).
unneeded='libpng|libtiff|libjpeg|libwebp'
[[ "${3:-}" == *-fsanitize=address* ]] && unneeded='libpng|libtiff|libwebp'
build_lib=$(cd "$(dirname "$epsx")/../lib" && pwd)
work=$(mktemp -d /tmp/epsx_codec_library.XXXXXX)
trap 'rm -rf "$work"' EXIT
export KV_RENDER_SERVICE=off
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# What the epsx process itself loads (not its renderers: info and --version
# start none).
for args in "--version" "info $samples/hello.eps"; do
  # shellcheck disable=SC2086
  LD_DEBUG=files "$epsx" $args >/dev/null 2>"$work/loaded" || fail "epsx $args failed"
  if grep -E "file=($unneeded)[^ ]* " "$work/loaded" >/dev/null; then
    fail "epsx $args loads: $(grep -oE "file=($unneeded)[^ ]*" "$work/loaded" | sort -u | tr '\n' ' ')"
  fi
done
# The same check does see them when they are needed.
LD_DEBUG=files "$epsx" convert "$samples/hello.eps" "$work/seen.png" >/dev/null 2>"$work/loaded" ||
  fail "convert to PNG failed"
grep -q 'file=libpng16' "$work/loaded" || fail "a PNG conversion shows no libpng16 being loaded"

# A kernel whose module folder lacks the library.
mkdir -p "$work/lib/kvkrnx-1"
cp "$(readlink -f "$build_lib/libKvKrnx.so.1")" "$work/lib/libKvKrnx.so.1"
for f in "$build_lib"/kvkrnx-1/*; do
  [ "$(basename "$f")" = libEpsxCodecs.so ] || ln -s "$f" "$work/lib/kvkrnx-1/"
done
lacking() { LD_LIBRARY_PATH="$work/lib" "$epsx" "$@"; }

lacking convert "$samples/hello.eps" "$work/out.ppm" || fail "PPM output without the library failed"
[ -s "$work/out.ppm" ] || fail "PPM output without the library left no file"
lacking info "$samples/hello.eps" >/dev/null || fail "info without the library failed"
for ext in png tif jpg webp; do
  status=0
  lacking convert "$samples/hello.eps" "$work/out.$ext" 2>"$work/err" || status=$?
  [ "$status" -ne 0 ] || fail ".$ext output without the library succeeded"
  grep -q 'libEpsxCodecs.so could not be loaded' "$work/err" || fail ".$ext: no message naming the library: $(cat "$work/err")"
  [ ! -e "$work/out.$ext" ] || fail ".$ext output without the library left a file"
done
# Reading a PNG for epsx save: told apart without the library, then refused.
status=0
lacking save "$work/seen.png" "$work/saved.eps" 2>"$work/err" || status=$?
[ "$status" -ne 0 ] || fail "save of a PNG without the library succeeded"
grep -q 'PNG: libEpsxCodecs.so could not be loaded' "$work/err" || fail "save of a PNG: $(cat "$work/err")"
[ ! -e "$work/saved.eps" ] || fail "save of a PNG without the library left a file"

[ "$failures" -eq 0 ] && echo "codec library: all checks passed"
exit $((failures != 0))
