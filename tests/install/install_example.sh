#!/usr/bin/env bash
# Installs the build into a fresh prefix, checks that the installation keeps
# the conventions of Linux libraries (a versioned SONAME, plug-ins in the
# kernel's own module folder, a clean pkg-config file, no test hooks and
# nothing of libstdc++ exported), builds the example host program against
# the installed CMake package and pkg-config file, and loads a file with it,
# with no plug-in path in the environment; built as the README says with a
# run path, it starts from the prefix without LD_LIBRARY_PATH. The header's
# example builds as C99 and as C++11.
set -euo pipefail
build="$1"
source="$2"
flags="${3:-}" # this build's compiler flags, e.g. a sanitizer's
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
unset KV_LIBRARY_PATH
fail() { echo "install: $*" >&2; exit 1; }
libdir="$(find "$prefix" -name libKvKrnx.so.1 -printf '%h\n' | head -n 1)"
[[ -n $libdir ]] || fail "no libKvKrnx.so.1 installed"
kernel="$libdir/libKvKrnx.so.1"
modules="$libdir/kvkrnx-1"

# The kernel: SONAME libKvKrnx.so.1, the development link beside it.
readelf -d "$kernel" | grep -q 'SONAME.*\[libKvKrnx\.so\.1\]' || fail "the kernel's SONAME is not libKvKrnx.so.1"
[[ -L $libdir/libKvKrnx.so ]] || fail "no development link libKvKrnx.so"
# It exports the host and filter API only: no test hooks, nothing of libstdc++.
exports="$(nm -D --defined-only "$kernel" | awk '{print $3}')"
if grep -q '^KernelDebug' <<<"$exports"; then fail "the kernel exports its test hooks"; fi
others="$(grep -v -E '^(Kernel|KvHost)' <<<"$exports" | c++filt | grep -v '^K_DllLoader::' || true)"
[[ -z $others ]] || fail "the kernel exports more than its API: $others"
[[ -z "$(find "$prefix" -name kvdebug.h)" ]] || fail "the test hooks' header is installed"

# The plug-ins: in the module folder, none beside the kernel.
for lib in libKfEpsx.so libKvPdfx.so libKfTifx.so libKfWmfx.so libKcPdfx.so libKcSvgx.so; do
  test -f "$modules/$lib" || fail "missing $lib in $modules"
  test ! -e "$libdir/$lib" || fail "$lib beside the kernel"
done
# The PDF-to-SVG child the PDF codec runs, beside it: LoadMode 3 works installed.
test -x "$modules/kvpdf-svg" || fail "missing kvpdf-svg in $modules"
test -x "$modules/kvsvg-draw" || fail "missing kvsvg-draw in $modules"
"$prefix/bin/epsx" convert --mode 3 "$source/samples/drawing.eps" "$work/drawing-svg.ppm" ||
  fail "LoadMode 3 does not work from the installation"
# The installed plug-in holds no reference code (that stays in KfEpsxReference).
if nm -C "$libdir/libKfEpsx.so" | grep -E 'Reference|DecodeTable'; then
  echo "reference code in the installed libKfEpsx.so" >&2
  exit 1
fi

# The tool's manual page.
grep -q '^\.TH EPSX "1"' "$prefix/share/man/man1/epsx.1" || fail "no manual page share/man/man1/epsx.1"
grep -q '^\.TH KVHOST 3' "$prefix/share/man/man3/kvhost.3" || fail "no manual page share/man/man3/kvhost.3"

# The pkg-config file: plain paths under the prefix, no run path.
pc="$libdir/pkgconfig/kvkrnx.pc"
test -f "$pc" || fail "no pkg-config file"
if grep -q -E 'rpath|/\.\.?/|//|pcfiledir' "$pc"; then fail "pkg-config file not clean: $(cat "$pc")"; fi
[[ "$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --variable=libdir kvkrnx)" == "$libdir" ]] ||
  fail "pkg-config names another library folder"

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
g++ -std=c++11 -pedantic-errors $flags -o "$work/load_eps_pc" "$source/examples/load_eps.cpp" $(pkg-config --cflags --libs kvkrnx)
# No run path: the kernel is found as any library outside the system folders.
LD_LIBRARY_PATH="$libdir" "$work/load_eps_pc" "$work/hello.eps" | grep -q "160 x 96"
# Without LD_LIBRARY_PATH a program built so does not start: the prefix is
# not a system folder. The README's command line with the run path makes one
# that does.
if "$work/load_eps_pc" "$work/hello.eps" >/dev/null 2>"$work/no-rpath.err"; then
  fail "a program without a run path started from a prefix outside the system folders"
fi
grep -q 'libKvKrnx.so.1: cannot open shared object file' "$work/no-rpath.err" || fail "$(cat "$work/no-rpath.err")"
line="$(grep -m 1 -- '-Wl,-rpath,' "$source/README.md")" || fail "the README gives no command line with a run path"
[[ $line == *" my_program.cpp "* ]] || fail "the README's command line builds no my_program.cpp: $line"
line="${line/ my_program.cpp / "$source/examples/load_eps.cpp" -o "$work/load_eps_rpath" $flags }"
eval "$line"
"$work/load_eps_rpath" "$work/hello.eps" | grep -q "160 x 96" || fail "the README's run path does not find the kernel"

# kvhost.h's example, as the header shows it, and the README's form of a
# record without designated initialisers, build as C99 and as C++11.
{
  printf '#include <stdio.h>\n#include <string.h>\n#include <kvhost.h>\nint main(void) {\n  FILE* out = stdout;\n'
  awk '/^ \*   KvHostOptions options;$/ { on = 1 } on && /^ \*\/$/ { exit } on { sub(/^ \*   /, "  "); print }' \
    "$prefix/include/kvkrnx/kvhost.h"
  printf '  return 0;\n}\n'
} >"$work/header_example.c"
grep -q 'KvHostLoadRows' "$work/header_example.c" || fail "no example found in kvhost.h"
sed -n '/^```c$/,/^```$/p' "$source/README.md" | sed '1d;$d' >"$work/readme_form.txt"
[[ -s $work/readme_form.txt ]] || fail "the README shows no C form of a record"
while IFS= read -r statement; do
  grep -qF -- "$statement" "$work/header_example.c" || fail "kvhost.h's example lacks the README's '$statement'"
done <"$work/readme_form.txt"
# shellcheck disable=SC2046,SC2086
cc -std=c99 -Wall -Wextra -pedantic -Werror $flags -o "$work/header_example" "$work/header_example.c" \
  $(pkg-config --cflags --libs kvkrnx)
# shellcheck disable=SC2046,SC2086
g++ -x c++ -std=c++11 -Wall -Wextra -pedantic-errors -Werror $flags -o "$work/header_example_cxx" \
  "$work/header_example.c" $(pkg-config --cflags --libs kvkrnx)
echo "installed package works"
