#!/usr/bin/env bash
# The ./epsx launcher and scripts/install-deps.sh, in a copy of the tree's
# layout with a stand-in cmake (and apt-get, dpkg-query) on PATH, so that no
# real build runs:
#  - the first call builds, with the tests left out of a fresh build tree;
#  - the next call builds nothing; after a plug-in's source changed, one call
#    builds again and the next one does not;
#  - a failing build shows the compiler's error on standard error, exits 1,
#    and is tried again on the next call;
#  - install-deps.sh alone installs no test tool; with --tests it adds them.
set -euo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/src/fileformats/tiff" "$tree/include" "$tree/tools/epsx" "$tree/cmake" "$work/bin"
cp "$source_dir/epsx" "$tree/epsx"
cp "$source_dir/scripts/install-deps.sh" "$tree/scripts/install-deps.sh"
touch "$tree/CMakeLists.txt" "$tree/CMakePresets.json" "$tree/src/fileformats/tiff/tiff.cpp" "$tree/tools/epsx/main.cpp"
# Everything old, so that the build's stamp is newer than the tree.
find "$tree" -exec touch -d '2020-01-01' {} +

# Stand-ins: every package installed; cmake logs its calls, and its build
# fails with a compiler's message while src/broken exists.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
[ -n "${KV_TEST_MISSING:-}" ] && exit 1
echo "install ok installed"
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >>"$KV_TEST_LOG.apt"
STUB
cat >"$work/bin/cmake" <<'STUB'
#!/bin/sh
echo "$*" >>"$KV_TEST_LOG"
case "$1" in
  --preset) mkdir -p build/release && touch build/release/CMakeCache.txt ;;
  --build)
    echo "[1/2] Building CXX object src/fileformats/tiff/tiff.cpp.o"
    if [ -e src/broken ]; then
      echo "src/fileformats/tiff/tiff.cpp:3:1: error: expected ';' before '}' token"
      exit 1
    fi
    mkdir -p build/release/bin
    printf '#!/bin/sh\necho "epsx ran: $*"\n' >build/release/bin/epsx
    chmod +x build/release/bin/epsx ;;
esac
STUB
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH" KV_TEST_LOG="$work/cmake.log"
builds() { grep -c -- '--build' "$KV_TEST_LOG" 2>/dev/null || true; }

out="$("$tree/epsx" info a.eps 2>"$work/err")"
[[ $out == "epsx ran: info a.eps" ]] || fail "first call: $out"
[[ $(builds) == 1 ]] || fail "first call did not build once"
grep -q -- '--preset release -DKV_BUILD_TESTS=OFF' "$KV_TEST_LOG" || fail "a fresh tree was configured with the tests"
grep -q -- '--target epsx' "$KV_TEST_LOG" || fail "the build was not limited to the tool"

"$tree/epsx" info a.eps >/dev/null 2>&1
[[ $(builds) == 1 ]] || fail "a call with nothing changed built again"

touch "$tree/src/fileformats/tiff/tiff.cpp"
"$tree/epsx" info a.eps >/dev/null 2>&1
[[ $(builds) == 2 ]] || fail "a changed plug-in source did not rebuild"
"$tree/epsx" info a.eps >/dev/null 2>&1
[[ $(builds) == 2 ]] || fail "the call after the rebuild built again"
[[ $(grep -c -- '^--preset' "$KV_TEST_LOG") == 1 ]] || fail "an existing build tree was configured again"

touch "$tree/src/broken"
status=0
"$tree/epsx" info a.eps >/dev/null 2>"$work/err" || status=$?
[[ $status == 1 ]] || fail "a failed build answered $status"
grep -q "error: expected ';'" "$work/err" || fail "the compiler's error was not shown: $(cat "$work/err")"
grep -q '^\[1/2\]' "$work/err" && fail "build progress lines shown with the error"
rm "$tree/src/broken"
"$tree/epsx" info a.eps >/dev/null 2>&1
[[ $(builds) == 4 ]] || fail "the call after a failed build did not build again"

# install-deps.sh: the tool's packages alone, then the tests' too.
export KV_TEST_MISSING=1
bash "$tree/scripts/install-deps.sh" 2>/dev/null
tool_install="$(grep '^install' "$KV_TEST_LOG.apt")"
for p in libpng-dev libpoppler-glib-dev ghostscript libgs-dev; do
  grep -qw -- "$p" <<<"$tool_install" || fail "the tool's packages lack $p"
done
for p in clang libgtest-dev libgmock-dev libbenchmark-dev epstool netpbm; do
  grep -qw -- "$p" <<<"$tool_install" && fail "the tool's packages include $p"
done
rm "$KV_TEST_LOG.apt"
bash "$tree/scripts/install-deps.sh" --tests 2>/dev/null
all_install="$(grep '^install' "$KV_TEST_LOG.apt")"
for p in libpng-dev clang libgtest-dev libgmock-dev libbenchmark-dev epstool netpbm; do
  grep -qw -- "$p" <<<"$all_install" || fail "--tests lacks $p"
done
echo "launcher ok"
