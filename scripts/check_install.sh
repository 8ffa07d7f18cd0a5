#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks what a user gets: each program runs
# and reports the version, each manual page renders without warnings and names every
# option the program's help lists, the documents are there with the files their relative
# links name, and the package's changelog and copyright are in the form Debian reads.
# Usage: check_install.sh BUILD_DIR VERSION PROGRAM_DIR PROGRAM...
#   PROGRAM_DIR is the programs' folder under the prefix (bin, or games for the package).
set -euo pipefail
build=$1 version=$2 program_dir=$3
shift 3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

[ $# -gt 0 ] || fail "no programs to check"
for program in "$@"; do
  bin="$prefix/$program_dir/$program"
  [ -x "$bin" ] || fail "$bin missing"
  got=$("$bin" --version </dev/null 2>&1) || fail "$program --version exited $?"
  [ "$got" = "$program version $version" ] || fail "$program --version printed: $got"

  page="$prefix/share/man/man6/$program.6.gz"
  [ -f "$page" ] || fail "$page missing"
  warnings=$(MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
  [ -z "$warnings" ] || fail "$page renders with warnings: $warnings"
  # Nothing sticks out past 80 columns, and no word is split at a line's end.
  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | col -bx)
  long=$(LC_ALL=C.UTF-8 grep -E '^.{81,}' <<<"$rendered" || true)
  [ -z "$long" ] || fail "$page has lines longer than 80 columns: $long"
  split=$(LC_ALL=C.UTF-8 grep -E '[[:alpha:]]‐$' <<<"$rendered" || true)
  [ -z "$split" ] || fail "$page hyphenates words at the end of a line: $split"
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

doc=$prefix/share/doc/quadrel
for f in README.md protocol.md example-session.txt copyright changelog.gz docs/screenshot.png \
  examples/quadrel-server.service examples/quadrel_bot.py; do
  [ -f "$doc/$f" ] || fail "share/doc/quadrel/$f missing"
done
# Every relative link or image of the installed documents names an installed file.
for md in "$doc"/*.md; do
  for target in $(grep -o '](\([^)#]*\))' "$md" | sed 's/^](\(.*\))$/\1/'); do
    case $target in http://* | https://* | mailto:*) continue ;; esac
    [ -e "$(dirname "$md")/$target" ] || fail "$(basename "$md") links to $target, which is not installed"
  done
done

# The changelog's newest entry is this version, signed by a maintainer with an address.
first=$(gzip -dc "$doc/changelog.gz" | head -1)
[[ $first =~ ^quadrel\ \(([^\)]+)\)\ [a-z-]+\;\ urgency=[a-z]+$ ]] ||
  fail "changelog.gz starts with: $first"
[ "${BASH_REMATCH[1]}" = "$version" ] ||
  fail "changelog's newest entry is ${BASH_REMATCH[1]}, the programs say $version"
trailer=$(gzip -dc "$doc/changelog.gz" | grep -m1 '^ -- ')
[[ $trailer =~ ^\ --\ [^\<]+\ \<[^@\>\ ]+@[^\>\ ]+\>\ \ [A-Z][a-z]{2},\ [0-9]{2}\ [A-Z][a-z]{2}\ [0-9]{4}\ [0-9:]{8}\ [+-][0-9]{4}$ ]] ||
  fail "changelog's trailer line is not ' -- Name <address>  RFC 5322 date': $trailer"
gzip -dc "$doc/changelog.gz" | grep -q '^ -- .*localhost' && fail "changelog signed at localhost"

# The copyright file: the machine-readable format, the licence text of LICENSE in it.
copyright=$doc/copyright
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
grep -qx 'License: Expat' "$copyright" || fail "copyright names no licence"
license_dir=$(cd "$(dirname "$0")/.." && pwd)
diff <(sed -n '/^Permission is hereby granted/,$p' "$license_dir/LICENSE" | sed 's/^$/./') \
  <(sed -n '/^ Permission is hereby granted/,$p' "$copyright" | sed 's/^ //') >/dev/null ||
  fail "copyright's licence text differs from LICENSE"
echo "install tree of $* checked"
