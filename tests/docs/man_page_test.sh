#!/usr/bin/env bash
# The manual page says what --help says: every word of `epsx --help` and of
# each command's `--help`, in their order, is in the page as man shows it
# (headings such as "Options:" become the page's sections and are left out).
#   man_page_test.sh EPSX PAGE
set -euo pipefail
epsx="$1"
page="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
[[ -s $page ]] || fail "no manual page at $page"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The page as text, one word a line: no line breaks or hyphenation to undo.
groff -man -Tascii -rLL=5000n -rHY=0 -P-c -P-b -P-u "$page" 2>/dev/null | tr -s ' \t' '\n\n' | grep -v '^$' >"$work/page" ||
  fail "groff could not read the page"

# Whether the words of one help text stand in the page in their order.
check() {
  local what="$1"
  grep -v -E '^[A-Z][a-z ]*:$' | sed -e 's/^Usage: //' | tr -s ' \t' '\n\n' | grep -v '^$' >"$work/help"
  awk -v what="$what" 'BEGIN { i = 0; n = 0 }
       NR == FNR { want[n++] = $0; next }
       i < n && $0 == want[i] { i++ }
       END { if (i < n) { printf "FAIL: %s: the page lacks \"%s\" (word %d of %d)\n", what, want[i], i + 1, n; exit 1 } }' \
    "$work/help" "$work/page"
}

"$epsx" --help | check "epsx --help"
commands="$("$epsx" --help | awk '/^Commands:/ {on = 1; next} on && /^$/ {exit} on && /^  [a-z]/ {print $1}')"
[[ -n $commands ]] || fail "no commands listed by epsx --help"
for command in $commands; do
  "$epsx" "$command" --help | check "epsx $command --help"
  grep -q "^\.SH \"COMMAND: ${command^^}\"" "$page" || fail "no section for $command"
done
echo "manual page matches --help"
