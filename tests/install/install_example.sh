#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds the example host program
# against the installed CMake package and pkg-config file, and loads a file
# with it, with no library path in the environment.
set -euo pipefail
build="$1"
source="$2"
flags="${3:-}" # this build's compiler flags, e.g. a sanitizer's
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
unset KV_LIBRARY_PATH
libdir="$(find "$prefix" -name libKvKrnx.so -printf '%h\n' | head -n 1)"
for lib in libKfEpsx.so; do
  test -f "$libdir/$lib" || { echo "missing $lib in $libdir" >&2; exit 1; }
done

cmake -S "$source/examples" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/example" >/dev/null

"$prefix/bin/epsx" save "$source/samples/hello.pgm" "$work/hello.eps"
out="$("$work/example/load_eps" "$work/hello.eps")"
echo "$out"
grep -q "filter eps, 160 x 96, 8 bits per pixel" <<<"$out"

# The same program through pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
# shellcheck disable=SC2086
g++ -std=c++20 $flags -o "$work/load_eps_pc" "$source/examples/load_eps.cpp" $(pkg-config --cflags --libs kvkrnx)
"$work/load_eps_pc" "$work/hello.eps" | grep -q "160 x 96"
echo "installed package works"
