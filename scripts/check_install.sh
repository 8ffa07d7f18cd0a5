#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks what a user gets: each program runs
# and reports the version, each manual page renders without warnings and names every
# option the program's help lists, and the documents are there.
# Usage: check_install.sh BUILD_DIR VERSION PROGRAM...
set -euo pipefail
build=$1 version=$2
shift 2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

[ $# -gt 0 ] || fail "no programs to check"
for program in "$@"; do
  bin="$prefix/bin/$program"
  [ -x "$bin" ] || fail "$bin missing"
  got=$("$bin" --version </dev/null 2>&1) || fail "$program --version exited $?"
  [ "$got" = "$program version $version" ] || fail "$program --version printed: $got"

  page="$prefix/share/man/man6/$program.6.gz"
  [ -f "$page" ] || fail "$page missing"
  warnings=$(MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
  [ -z "$warnings" ] || fail "$page renders with warnings: $warnings"
  source=$(gzip -dc "$page")
  # The help goes to standard output or to standard error, with status 0 or 2.
  help=$("$bin" --help </dev/null 2>&1 || true)
  options=$(printf '%s\n' "$help" | sed -n 's/^[[:space:]]*--\{1,2\}\([a-z][a-z-]*\).*/\1/p')
  [ -n "$options" ] || fail "$program --help listed no options"
  for option in $options; do
    [ "$option" = help ] && continue
    grep -qF -- "\\-\\-${option//-/\\-}" <<<"$source" || fail "$program.6 does not describe --$option"
  done
done

for doc in README.md protocol.md example-session.txt examples/quadrel-server.service examples/quadrel_bot.py; do
  [ -f "$prefix/share/doc/quadrel/$doc" ] || fail "share/doc/quadrel/$doc missing"
done
echo "install tree of $* checked"
