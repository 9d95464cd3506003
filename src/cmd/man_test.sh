#!/usr/bin/env bash
# man_test.sh PAGE KELTO
# The generated manual page renders without a warning at a usual terminal width, names its summary
# for whatis, gives the synopsis of every subcommand the help text names, and has the sections and
# entries a reader looks for.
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

# The sections a reader looks for, and in ENVIRONMENT every variable the program or the README's
# headless recipe reads.
section() { sed -n "/^$1\$/,/^[A-Z]/p" "$out"; }
for name in "EXIT STATUS" ENVIRONMENT FILES; do
  grep -qx "$name" "$out" || { echo "no $name section" >&2; failed=1; }
done
readme="$(dirname "$0")/../../README.md"
recipe="$(grep -E '^export ' "$readme" | grep -oE "(^export | )KELTO_[A-Z_]+=" | grep -oE 'KELTO_[A-Z_]+')"
for variable in KELTO_API_URL KELTO_DEBUG SSL_CERT_FILE SSL_CERT_DIR HTTPS_PROXY HTTP_PROXY NO_PROXY \
                XDG_CONFIG_HOME KELTO_CREDENTIAL_HELPER KELTO_PROGRESS_FD $recipe; do
  section ENVIRONMENT | grep -qw -- "$variable" || { echo "ENVIRONMENT omits $variable" >&2; failed=1; }
done
section FILES | grep -q 'kelto/config.json' || { echo "FILES omits the configuration file" >&2; failed=1; }

# Required options stand without brackets, optional ones within, each value by its own placeholder.
for synopsis in "kelto voices train --input @<训练报价文件> --idempotency-key <幂等键>" \
                "kelto assets download --output <目标路径> [--overwrite] <素材ID>" \
                "kelto tasks list [--after <任务ID>] [--limit <1-100>]"; do
  grep -qF -- "$synopsis" "$out" || { echo "no synopsis: $synopsis" >&2; failed=1; }
done
if grep -qE '(^| |\[)<值>' "$out"; then echo "a value is shown by the generic placeholder" >&2; failed=1; fi
exit "$failed"
