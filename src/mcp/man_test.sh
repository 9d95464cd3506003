#!/usr/bin/env bash
# man_test.sh PAGE KELTO_MCP
# kelto-mcp's manual page renders without a warning, whatis finds its summary, and it names every tool
# the server lists.
set -euo pipefail
page="$1" server="$2"
out="$(mktemp)" err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
failed=0
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$page" >"$out" 2>"$err"
if [ -s "$err" ]; then
  echo "rendering $page warned:" >&2
  cat "$err" >&2
  failed=1
fi
if command -v lexgrog >/dev/null && ! lexgrog "$page" | grep -q '"kelto-mcp - '; then
  echo "whatis finds no summary in $page" >&2
  failed=1
fi
home="$(mktemp -d)"
trap 'rm -f "$out" "$err"; rm -rf "$home"' EXIT
tools="$(echo '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' | HOME="$home" XDG_CONFIG_HOME="$home" "$server" |
  grep -o '"name":"[a-z_]*","description"' | sed 's/"name":"\([a-z_]*\)".*/\1/')"
[ -n "$tools" ] || { echo "kelto-mcp listed no tools" >&2; failed=1; }
for t in $tools; do
  grep -qE "^ +$t$" "$out" || { echo "the page does not name the tool $t" >&2; failed=1; }
done
exit "$failed"
