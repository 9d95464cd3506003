#!/usr/bin/env bash
# completion_test.sh BASH_SCRIPT ZSH_SCRIPT KELTO
# The generated completion scripts offer what the command table declares: groups, subcommands, each
# subcommand's options and the global options, and file names for the values of options. bash runs
# the real script; zsh runs it with the completion system's builtins played by small stand-ins.
set -euo pipefail
bash_script="$1" zsh_script="$2" kelto="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
touch request.json report.txt
mkdir sub
failed=0

# What bash offers with the cursor at the end of LINE, sorted, on one line. COMP_WORDS is split as
# readline splits it: at blanks (not inside double quotes), with runs of "=", "@" and ":" as words of
# their own.
offered_bash() {
  local line="$1" rest="$1"
  COMP_LINE="$line" COMP_POINT=${#line} COMP_WORDS=() COMPREPLY=()
  while [[ $rest =~ ^[[:blank:]]*([=@:]+|(\"[^\"]*\"|[^[:blank:]=@:\"])+) ]]; do
    COMP_WORDS+=("${BASH_REMATCH[1]}")
    rest="${rest:${#BASH_REMATCH[0]}}"
  done
  [[ $line == *[[:blank:]] ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _kelto
  printf '%s\n' "${COMPREPLY[@]}" | sort | xargs
}

# The same for zsh: `words` and CURRENT as the completion system sets them, with the generated
# function run by stand-ins that print what would be offered.
offered_zsh() {
  zsh -f -c '
    compadd() { [[ $1 == -a ]] && print -l -- ${(M)${(P)2}:#${PREFIX}*} }
    _files() { print -- "<files:$PREFIX>" }
    compset() { [[ $1 == -P ]] && PREFIX=${PREFIX#${~2}} }
    eval "_kelto() { $(<$1) }"
    words=(${(z)2})
    [[ $2 == *" " ]] && words+=("")
    CURRENT=${#words} PREFIX=${words[-1]}
    _kelto || true  # no match is a status of 1
  ' zsh "$zsh_script" "$1" | sort | xargs
}

check() {
  local shell="$1" line="$2" want="$3" got
  got="$("offered_$shell" "$line")"
  if [[ $got != "$want" ]]; then
    printf '%s: "%s"\n  want: %s\n  got:  %s\n' "$shell" "$line" "$want" "$got" >&2
    failed=1
  fi
}

# shellcheck disable=SC1090
. "$bash_script"
globals="$(printf '%s\n' --help -h --version --json --config --api-url --corvane-url --app-id --qiv-namespace | sort | xargs)"
files="report.txt request.json sub"

# Lines both shells read alike.
while IFS='|' read -r line want; do
  [[ -z $line ]] && continue
  want="${want//\$globals/$globals}"
  for shell in bash zsh; do check "$shell" "$line" "$want"; done
done <<'CASES'
kelto |assets auth models quotes tasks voices
kelto a|assets auth
kelto -|$globals
kelto --json tasks w|wait
kelto --config x.json assets d|delete download
kelto assets download --o|--output --overwrite
kelto voices training-quote --g|--generation
kelto quotes create --prompt "a b" --b|--budget-points
kelto quotes create --param k=v --json --b|--budget-points
kelto models describe |
kelto nosuch |
CASES

# Option lists end with the global options.
check bash "kelto assets download -" "$(printf '%s\n' --output --overwrite $globals | sort | xargs)"
check zsh "kelto tasks wait -" "$(printf '%s\n' --timeout $globals | sort | xargs)"

# Values of options are file names, read as bash and zsh each split them.
check bash "kelto assets upload --file " "$files"
check bash "kelto assets upload --file=re" "report.txt request.json"
check bash "kelto tasks create --input @re" "report.txt request.json"
check bash "kelto --api-url=https://h assets d" "delete download"
check zsh "kelto assets upload --file " "<files:>"
check zsh "kelto assets upload --file=re" "<files:re>"
check zsh "kelto tasks create --input @re" "<files:re>"
check zsh "kelto --api-url=https://h assets d" "delete download"

# Only options that take a file offer file names: "@" inputs, --file, --output and --config.
check bash "kelto quotes create --options @re" "report.txt request.json"
check bash "kelto assets download --output=re" "report.txt request.json"
check bash "kelto --config re" "report.txt request.json"
check zsh "kelto voices train --input=@re" "<files:re>"
for shell in bash zsh; do
  check "$shell" "kelto tasks wait --timeout " ""
  check "$shell" "kelto quotes create --model re" ""
  check "$shell" "kelto voices list --limit=" ""
  check "$shell" "kelto --api-url " ""
done

# Each group offers the subcommands its help lines name.
while read -r group subcommands; do
  want="$(tr '|' '\n' <<<"$subcommands" | sort -u | xargs)"
  check bash "kelto $group " "$want"
  check zsh "kelto $group " "$want"
done < <("$kelto" --help | sed -n 's/^  \([a-z]\+\) \([a-z|-]\+\) .*/\1 \2/p' |
         awk '{a[$1] = a[$1] ? a[$1] "|" $2 : $2} END {for (g in a) print g, a[g]}')

exit "$failed"
