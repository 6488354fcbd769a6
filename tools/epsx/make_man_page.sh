#!/usr/bin/env bash
# Writes epsx.1 from the tool's own help texts, so the manual page says what
# --help says: help2man makes the page of `epsx --help`, and each command
# that text lists (its "Commands:" block) adds a section made the same way
# from `epsx COMMAND --help`, its headings one level down.
#   make_man_page.sh EPSX OUT
set -euo pipefail
epsx="$1"
out="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

name="convert EPS files into pictures and pictures into EPS files"
# help2man runs its program by name. The stand-ins run `epsx [COMMAND]`, the
# usage lines after the first marked as alternatives ("or:") as help2man
# reads them.
stand_in() {
  printf '#!/bin/sh\n"%s" %s "$@" | sed "2,/^\$/s/^       epsx /   or: epsx /"\n' "$epsx" "${2:-}" >"$1"
  chmod +x "$1"
}
stand_in "$work/epsx"
help2man --no-info --no-discard-stderr --name="$name" --output="$work/epsx.1" "$work/epsx"

commands="$("$epsx" --help | awk '/^Commands:/ {on = 1; next} on && /^$/ {exit} on && /^  [a-z]/ {print $1}')"
[[ -n $commands ]] || { echo "make_man_page: no commands in epsx --help" >&2; exit 1; }
{
  cat "$work/epsx.1"
  for command in $commands; do
    stand_in "$work/epsx-$command" "$command"
    help2man --no-info --no-discard-stderr --name="$command" --version-string=" " \
      --output="$work/$command.1" "$work/epsx-$command"
    printf '.SH "COMMAND: %s"\n' "$(tr '[:lower:]' '[:upper:]' <<<"$command")"
    # The page's own head (title, name) goes; its sections become subsections.
    sed -n '/^\.SH SYNOPSIS/,$p' "$work/$command.1" |
      sed -e 's/^\.SH \(.*\)$/.SS \1/'
  done
} |
  # Examples are shown line by line, as --help shows them.
  awk '/^\.S[HS] / && examples { print ".fi"; examples = 0 }
       { print }
       /^\.S[HS] EXAMPLES$/ { print ".nf"; examples = 1; getline; if ($0 != ".IP") print }
       END { if (examples) print ".fi" }' >"$work/page.1"
mv "$work/page.1" "$out"
