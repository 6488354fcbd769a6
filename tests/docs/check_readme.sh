#!/usr/bin/env bash
# Keeps README.md in step with the epsx tool: the text of `epsx --help` and
# of every command's `--help` must appear in it word for word, its own lists
# of the formats epsx writes and reads must be the help's, every command
# line in it that runs epsx must name a command epsx has, every file it
# links to must exist, every block of commands that is followed at once
# by a block of output prints that output (stdout and stderr together), run
# in an empty folder that holds BASE's samples/ and has epsx on PATH (only
# blocks made of epsx and a few plain tools, head, cat, mkdir, cmp, are
# run), and the values its limits table gives are those of
# BASE/include/internal/kvlimits_.h.
#
#   check_readme.sh EPSX README [BASE]   check README (links and the limits
#                                        header relative to BASE, by default
#                                        README's folder)
#   check_readme.sh --self-test EPSX SOURCE  show that the check catches a
#                                        changed help line, an unknown
#                                        command, a missing picture, a changed
#                                        output, a format list and a limit
#                                        that drifted (SOURCE: the tree whose
#                                        README's limits table it starts from)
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

  check_format_lists "$main" "$epsx" "$text" || status=1
  check_outputs "$epsx" "$readme" "$base" || status=1
  check_limits "$readme" "$base/include/internal/kvlimits_.h" || status=1
  return $status
}

# Text with every run of blanks and line breaks made one space.
flat() { tr -s ' \n' '  ' <<<"$1"; }

# The README's own sentence on the commands names the formats as the help
# texts do: the ones convert writes, the ones save reads, the ones that
# record their resolution.
check_format_lists() {
  local main readme writes reads records status=0
  main=$(flat "$1")
  readme=$(flat "$3")
  writes=$(sed -n 's/.* files and write \(.*\) pictures save .*/\1/p' <<<"$main")
  reads=$(sed -n 's/.* save write a \(.*\) picture as .*/\1/p' <<<"$main")
  # The paragraph that starts with the formats recording their resolution.
  records=$("$2" convert --help | awk -v RS= '/outputs record the resolution/ { $1 = $1; print; exit }')
  records=${records%% outputs record the resolution*}
  if [[ -z $writes || -z $reads || -z $records ]]; then
    echo "the help texts' lists of formats were not found"
    return 1
  fi
  local want
  for want in "files into $writes pictures ($records record the resolution" "writes a $reads picture as EPS"; do
    if [[ $readme != *"$want"* ]]; then
      echo "README's list of formats differs from the help texts; it should say: $want"
      status=1
    fi
  done
  return $status
}

# A constant of the limits header, evaluated: "uint64_t{2} << 30" is 2 << 30.
limit_value() {
  local header=$1 name=$2 expr
  expr=$(sed -n "s/^inline constexpr [a-z0-9_]* $name = \(.*\);.*/\1/p" "$header")
  expr=$(sed -E 's/[a-z0-9_]+\{([0-9]+)\}/\1/g' <<<"$expr")
  [[ -n $expr && $expr =~ ^[0-9\ \<\*]+$ ]] || return 1
  echo $((expr))
}

# value as the README writes it: n (65536), grouped (268,435,456), pow2
# (2^28), bytes (2 GiB, 64 MiB), hours (24).
shown() {
  local value=$1 form=$2
  case $form in
    n) echo "$value" ;;
    grouped) echo "$value" | LC_ALL=C sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' ;;
    pow2)
      local k=0
      while (((1 << k) < value)); do k=$((k + 1)); done
      (((1 << k) == value)) && echo "2^$k"
      ;;
    bytes)
      if ((value % (1 << 30) == 0)); then echo "$((value >> 30)) GiB"; elif ((value % (1 << 20) == 0)); then echo "$((value >> 20)) MiB"; fi
      ;;
    hours) ((value % 3600 == 0)) && echo "$((value / 3600))" ;;
  esac
}

# Each constant, with the words of the limits table's row that names it:
# {FORM} stands for the constant's value as shown() writes it in that form.
LIMIT_WORDS=(
  "kStatementBufferSize|in a {n}-byte buffer"
  "kDefaultPixelLimit|{pow2} ({grouped}) by default"
  "kDefaultReadBuffer|0 from a program means the default, {n}"
  "kDefaultTimeLimitSeconds|{n} s by default (\`TimeLimitSeconds\`; 0 means {n}"
  "kMaxTimeLimitSeconds|at most {hours} h"
  "kMaxKeptPageBytes|over {bytes} of RGB"
  "kDefaultRendererAddressSpace|{bytes} of address space for the Ghostscript child"
  "kRendererFileSizeLimit|{bytes} for any file it writes"
  "kDistillerFileSizeLimit|{bytes} for the PDF the distiller writes"
  "kDefaultRendererWriteLimit|{bytes} for all that one run writes"
  "kMaxRendererDiskReserve|a sixteenth of it free, at most {bytes}"
  "kMaxPages| | {pow2} |"
  "kDefaultDpi|({n} by default; 0 from a program means {n})"
  "kMaxDpi|1 to {n} dpi"
  "kDefaultCompanionMemory|{bytes} by default (\`MemoryLimit\`)"
  "kMaxPdfBytes|a PDF of at most {bytes}"
  "kMaxSvgBytes|an SVG page of at most {bytes}"
  "kMaxPagePoints|pages of at most {n} pt a side"
  "kDefaultServiceIdleSeconds|ends after {n} s without a job by default"
  "kMaxServiceMessage|at most {n} bytes"
  "kMaxServiceStrings|{n} strings a request"
  "kMaxServiceClients|{n} clients at once"
)

check_limits() {
  local readme=$1 header=$2 status=0 entry name words value row form piece
  if [[ ! -f $header ]]; then
    echo "no limits header at $header"
    return 1
  fi
  for entry in "${LIMIT_WORDS[@]}"; do
    name=${entry%%|*}
    words=${entry#*|}
    if ! value=$(limit_value "$header" "$name"); then
      echo "$name: not a constant of $header"
      status=1
      continue
    fi
    row=$(grep -E "^\|.*\| [^|]*\`$name\`[^|]*\|\s*$" "$readme" | head -n 1)
    if [[ -z $row ]]; then
      echo "README's limits table has no row declared as $name"
      status=1
      continue
    fi
    for form in n grouped pow2 bytes hours; do
      [[ $words == *"{$form}"* ]] || continue
      piece=$(shown "$value" "$form")
      if [[ -z $piece ]]; then
        echo "$name: $value cannot be written as $form"
        status=1
        continue 2
      fi
      words=${words//\{$form\}/$piece}
    done
    if [[ $row != *"$words"* ]]; then
      echo "README's limits table does not say '$words' for $name ($value in $header)"
      status=1
    fi
  done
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
  # A small README made from the tool's own texts and the source's limits
  # table passes; each fault put into it must be caught.
  epsx=$(realpath -- "$2")
  source=$3
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/docs" "$work/samples" "$work/include/internal" && touch "$work/docs/picture.png"
  cp "$source/include/internal/kvlimits_.h" "$work/include/internal/"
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
    # The sentence on the commands, and the limits table, as the source's README has them.
    sed -n '/^`epsx` has [a-z]* commands/,/^$/p' "$source/README.md"
    sed -n '/^| What | Limit |/,/^$/p' "$source/README.md"
  } >"$work/good.md"
  check "$epsx" "$work/good.md" "$work" >/dev/null || { echo "a README made of the help texts does not pass"; exit 1; }
  option=$("$epsx" save --help | grep -m1 -- '--help')
  awk -v o="$option" '$0 == o && !done { print o " (changed)"; done = 1; next } { print }' "$work/good.md" >"$work/help.md"
  { cat "$work/good.md"; printf '```sh\nepsx info x.eps | epsx frobnicate -\n```\n'; } >"$work/command.md"
  { cat "$work/good.md"; echo '![gone](docs/no-such-picture.png)'; } >"$work/link.md"
  sed 's/^Width: *2$/Width:           3/' "$work/good.md" >"$work/output.md"
  # A format the help texts do not list; a limit the header does not give.
  sed 's/SVG or EPS pictures/SVG, EPS or GIF pictures/' "$work/good.md" >"$work/formats.md"
  sed 's/| 1 to \([0-9]*\) dpi/| 1 to \19 dpi/' "$work/good.md" >"$work/limit.md"
  for kind in output formats limit; do
    cmp -s "$work/good.md" "$work/$kind.md" && { echo "the self-test could not change the README's $kind"; exit 1; }
  done
  status=0
  for kind in help command link output formats limit; do
    if check "$epsx" "$work/$kind.md" "$work" >/dev/null; then
      echo "the check missed a README with a broken $kind"
      status=1
    fi
  done
  # A constant changed in the header, the README left as it was.
  sed -i 's/kDefaultReadBuffer = [0-9]*;/kDefaultReadBuffer = 32768;/' "$work/include/internal/kvlimits_.h"
  if check "$epsx" "$work/good.md" "$work" >/dev/null; then
    echo "the check missed a constant that changed under the README's limits table"
    status=1
  fi
  exit $status
fi

check "$@"
