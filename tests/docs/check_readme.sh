#!/usr/bin/env bash
# Keeps README.md in step with the epsx tool: the text of `epsx --help` and
# of every command's `--help` must appear in it word for word, every command
# line in it that runs epsx must name a command epsx has, every file it
# links to must exist, and every block of commands that is followed at once
# by a block of output prints that output (stdout and stderr together), run
# in an empty folder that holds BASE's samples/ and has epsx on PATH. Only
# blocks made of epsx and a few plain tools (head, cat, mkdir, cmp) are run.
#
#   check_readme.sh EPSX README [BASE]   check README (links relative to BASE,
#                                        by default README's folder)
#   check_readme.sh --self-test EPSX    show that the check catches a changed
#                                        help line, an unknown command, a
#                                        missing picture and a changed output
set -uo pipefail

check() {
  local epsx=$1 readme=$2 base=${3:-$(dirname "$2")}
  local text status=0
  text=$(<"$readme") || return 1

  local main commands=()
  main=$("$epsx" --help) || { echo "epsx --help failed"; return 1; }
  # The command names are the first words of the lines under "Commands:".
  local in_list=0 line
  while IFS= read -r line; do
    if [[ $line == "Commands:" ]]; then in_list=1; continue; fi
    if ((in_list)); then
      [[ -z $line ]] && break
      [[ $line =~ ^\ \ ([a-z][a-z-]*)\  ]] && commands+=("${BASH_REMATCH[1]}")
    fi
  done <<<"$main"
  if ((${#commands[@]} == 0)); then
    echo "no commands found in 'epsx --help'"
    return 1
  fi

  local -a helps=("")
  helps+=("${commands[@]}")
  local cmd help
  for cmd in "${helps[@]}"; do
    if [[ -z $cmd ]]; then help=$main; else help=$("$epsx" "$cmd" --help) || {
      echo "epsx $cmd --help failed"
      status=1
      continue
    }; fi
    if [[ $text != *"$help"* ]]; then
      echo "README lacks the text of 'epsx${cmd:+ $cmd} --help' word for word; first line that differs:"
      while IFS= read -r line; do
        if ! grep -qxF -- "$line" "$readme"; then
          echo "  $line"
          break
        fi
      done <<<"$help"
      status=1
    fi
  done

  # Command lines in code blocks, each pipeline or list split into its parts.
  local fenced=0 number=0 part word
  while IFS= read -r line; do
    number=$((number + 1))
    if [[ $line =~ ^\`\`\` ]]; then
      fenced=$((1 - fenced))
      continue
    fi
    ((fenced)) || continue
    local parts=${line//&&/;}
    parts=${parts//|/;}
    IFS=';' read -r -a pieces <<<"$parts"
    for part in "${pieces[@]}"; do
      read -r -a words <<<"$part"
      [[ ${words[0]:-} == '$' ]] && words=("${words[@]:1}")
      [[ ${words[0]:-} == epsx || ${words[0]:-} == ./epsx ]] || continue
      word=${words[1]:-}
      case " ${commands[*]} --help --version " in
        *" $word "*) ;;
        *)
          echo "README line $number runs epsx with '$word', which is not an epsx command: $line"
          status=1
          ;;
      esac
    done
  done <"$readme"

  # Pictures and files linked with a relative path.
  local target
  while IFS= read -r target; do
    target=${target#*](}
    target=${target%)}
    target=${target%%#*}
    [[ -z $target || $target == *://* ]] && continue
    if [[ ! -e $base/$target ]]; then
      echo "README links to $target, which does not exist"
      status=1
    fi
  done < <(grep -oE '\]\([^) ]+\)' "$readme")

  check_outputs "$epsx" "$readme" "$base" || status=1
  return $status
}

# Runs each block of commands that an output block follows at once and
# compares what it prints with that block.
check_outputs() {
  local epsx readme=$2 base=$3 status=0
  epsx=$(realpath -- "$1") || return 1
  local -a lines
  mapfile -t lines <"$readme"
  local i=0 n=${#lines[@]}
  while ((i < n)); do
    if [[ ${lines[i]} != '```sh' ]]; then
      i=$((i + 1))
      continue
    fi
    local start=$((i + 1)) j=$((i + 1)) block="" runnable=1 word
    while ((j < n)) && [[ ${lines[j]} != '```' ]]; do
      block+=${lines[j]}$'\n'
      read -r word _ <<<"${lines[j]}"
      case $word in epsx | head | cat | mkdir | cmp | '') ;; *) runnable=0 ;; esac
      j=$((j + 1))
    done
    i=$((j + 1))
    if ((i >= n)) || [[ ${lines[i]} != '```' ]]; then continue; fi
    local k=$((i + 1)) expected=""
    while ((k < n)) && [[ ${lines[k]} != '```' ]]; do
      expected+=${lines[k]}$'\n'
      k=$((k + 1))
    done
    i=$((k + 1))
    ((runnable)) || continue
    local run actual
    run=$(mktemp -d) || return 1
    mkdir "$run/bin" && ln -s "$epsx" "$run/bin/epsx"
    [[ -d $base/samples ]] && ln -s "$(realpath -- "$base/samples")" "$run/samples"
    actual=$(cd "$run" && PATH="$run/bin:$PATH" bash -c "$block" 2>&1)$'\n'
    rm -rf -- "$run"
    if [[ $actual != "$expected" ]]; then
      echo "README line $start: the commands print otherwise than the README shows:"
      diff <(printf '%s' "$expected") <(printf '%s' "$actual") | sed 's/^/  /'
      status=1
    fi
  done
  return $status
}

if [[ ${1:-} == --self-test ]]; then
  # A small README made from the tool's own texts passes; each fault put
  # into it must be caught.
  epsx=$(realpath -- "$2")
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/docs" "$work/samples" && touch "$work/docs/picture.png"
  printf 'P5\n2 2\n255\n\000\177\200\377' >"$work/samples/tiny.pgm"
  shown=$(cd "$work" && "$epsx" save samples/tiny.pgm "$work/tiny.eps" && "$epsx" info --long "$work/tiny.eps" | sed "s|$work/||")
  {
    echo '![picture](docs/picture.png)'
    echo '```'
    "$epsx" --help
    for cmd in $("$epsx" --help | awk '/^Commands:/ { f = 1; next } f && /^$/ { exit } f && /^  [a-z]/ { print $1 }'); do
      "$epsx" "$cmd" --help
    done
    echo '```'
    printf '```sh\nepsx info x.eps | epsx convert - - && ./epsx save a.pgm a.eps\n```\n'
    printf '```sh\nepsx save samples/tiny.pgm tiny.eps && epsx info --long tiny.eps\n```\n```\n%s\n```\n' "$shown"
  } >"$work/good.md"
  check "$epsx" "$work/good.md" "$work" >/dev/null || { echo "a README made of the help texts does not pass"; exit 1; }
  option=$("$epsx" save --help | grep -m1 -- '--help')
  awk -v o="$option" '$0 == o && !done { print o " (changed)"; done = 1; next } { print }' "$work/good.md" >"$work/help.md"
  { cat "$work/good.md"; printf '```sh\nepsx info x.eps | epsx frobnicate -\n```\n'; } >"$work/command.md"
  { cat "$work/good.md"; echo '![gone](docs/no-such-picture.png)'; } >"$work/link.md"
  sed 's/^Width: *2$/Width:           3/' "$work/good.md" >"$work/output.md"
  cmp -s "$work/good.md" "$work/output.md" && { echo "the self-test could not change the shown output"; exit 1; }
  status=0
  for kind in help command link output; do
    if check "$epsx" "$work/$kind.md" "$work" >/dev/null; then
      echo "the check missed a README with a broken $kind"
      status=1
    fi
  done
  exit $status
fi

check "$@"
