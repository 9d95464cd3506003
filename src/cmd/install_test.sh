#!/usr/bin/env bash
# install_test.sh BUILD_DIR PREFIX KEYRING_DIR
# `cmake --install` (into a staging directory) puts everything where the installed program and the
# system look for it: the program in bin/, the credential-store module in the directory the program
# was built to load it from, the completion scripts and the manual page at their standard places.
set -euo pipefail
build="$1" prefix="$2" keyring_dir="$3"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" >/dev/null
failed=0
expect() {
  [ -f "$stage$1" ] || { echo "not installed: $1" >&2; failed=1; }
}
expect "$prefix/bin/kelto"
expect "$prefix/bin/kelto-mcp"
expect "$keyring_dir/kelto-keyring-secret.so"
expect "$prefix/share/bash-completion/completions/kelto"
if [ "$prefix" = /usr ]; then
  expect "$prefix/share/zsh/vendor-completions/_kelto"
else
  expect "$prefix/share/zsh/site-functions/_kelto"
fi
expect "$prefix/share/man/man1/kelto.1.gz"
expect "$prefix/share/man/man1/kelto-mcp.1.gz"
# The module is looked for beside the program and then in the one directory compiled in.
if ! grep -aqF "$keyring_dir" "$stage$prefix/bin/kelto"; then
  echo "the program does not look for its module in $keyring_dir" >&2
  failed=1
fi
if [ -n "$(find "$stage$keyring_dir" "$stage$keyring_dir/kelto-keyring-secret.so" -maxdepth 0 -perm /022)" ]; then
  echo "the installed module or its directory is writable by group or others: the program refuses it" >&2
  failed=1
fi
exit "$failed"
