#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Every option of the option table is documented: each option that a
# program takes (as its --help lists them, made from the table) appears in
# that program's manual pages, English and Japanese, and in both READMEs,
# by its long name and by its letter where it has one.
#   test_docs.sh SOURCE_DIR NISARU NISARU_CONVERT
set -u
source=$1
failures=0

# The options of a program's --help: --name, and -L for a letter.
options() {
  help=$(LC_ALL=C LANGUAGE= "$1" --help)
  printf '%s\n' "$help" | sed -n 's/^  \(--[a-z0-9-]*\).*/\1/p'
  printf '%s\n' "$help" | sed -n 's/^  --[^,]*, \(-[A-Za-z0-9]\)\b.*/\1/p'
}

# The text of a page as it reads: roff's \- as -, its font changes gone.
plain() {
  case "$1" in
    *.1) sed 's/\\-/-/g; s/\\f[BIRP]//g; s/\\f(..//g' "$1" ;;
    *) cat "$1" ;;
  esac
}

for program in nisaru nisaru-convert; do
  case "$program" in
    nisaru) binary=$2 ;;
    *) binary=$3 ;;
  esac
  listed=$(options "$binary")
  [ -n "$listed" ] || { echo "FAIL: $program --help lists no option"; failures=$((failures + 1)); continue; }
  for document in "man/$program.1" "man/ja/$program.1" README.md README.ja.md; do
    text=$(plain "$source/$document")
    for option in $listed; do
      # The option as a word of its own: not the start of a longer one.
      printf '%s\n' "$text" | grep -Eq -- "(^|[^A-Za-z0-9_-])$option([^A-Za-z0-9_-]|\$)" ||
        { echo "FAIL: $document does not mention $option of $program"; failures=$((failures + 1)); }
    done
  done
done

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "documentation: every option documented"
