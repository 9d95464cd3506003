#!/usr/bin/env bash
# man_test.sh PAGE KELTO
# The generated manual page renders without a warning at a usual terminal width, names its summary
# for whatis, and gives the synopsis of every subcommand the help text names.
set -euo pipefail
page="$1" kelto="$2"
out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
failed=0

LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$page" >"$out" 2>"$err"
if [ -s "$err" ]; then
  echo "rendering $page warned:" >&2
  cat "$err" >&2
  failed=1
fi
if command -v lexgrog >/dev/null && ! lexgrog "$page" | grep -q '"kelto - '; then
  echo "whatis finds no summary in $page" >&2
  failed=1
fi
summary="$("$kelto" --help | sed -n '1s/^kelto — //p')"
grep -qF "kelto - $summary" "$out" || { echo "the NAME line is not the help's summary" >&2; failed=1; }
while read -r group subcommands; do
  for sub in ${subcommands//|/ }; do
    grep -qE "^ +kelto $group $sub( |$)" "$out" || { echo "no synopsis of $group $sub" >&2; failed=1; }
  done
done < <("$kelto" --help | sed -n 's/^  \([a-z]\+\) \([a-z|-]\+\) .*/\1 \2/p')
exit "$failed"
