#!/usr/bin/env bash
# The programs and libraries of the build tree look for libraries nowhere
# but where their run path names: no empty entry (the working directory),
# and a library planted in the working directory is not loaded.
set -euo pipefail
build=$1
status=0
for f in "$build/bin/epsx" "$build/lib/libKvKrnx.so" "$build"/lib/kvkrnx-*/*; do
  [[ -f $f ]] || continue
  path=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [[ -z $path ]] && continue
  if [[ ":$path:" == *::* ]]; then
    echo "$f: run path '$path' has an empty entry (the working directory)"
    status=1
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# A libz that is no library: were it loaded, the load would fail.
printf 'not a library' >libz.so.1
cp "$build/../../samples/drawing.eps" . 2>/dev/null || cp "$(dirname "$0")/../../samples/drawing.eps" .
if ! "$build/bin/epsx" convert drawing.eps out.png 2>err.txt; then
  echo "epsx failed in a folder holding a file named libz.so.1:"
  cat err.txt
  status=1
fi
exit $status
