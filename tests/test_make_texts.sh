#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The generator of the program's texts: what an entry may hold comes out in
# both headers as written (blanks at either end, a line break, a quote, a
# backslash, a hex digit behind a two-byte character), and each fault of a
# texts file fails with its line and leaves no header behind.
#   test_make_texts.sh MAKE_TEXTS
set -u
make_texts=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    printf "FAIL: %s\n" "$*"
    failures=$((failures + 1))
}

# has FILE LINE: FILE holds LINE as a whole line.
has() { grep -qxF -- "$2" "$1" || fail "$1 lacks the line: $2"; }

cat >"$scratch/texts.txt" <<'EOF'
# A comment, then a blank line.

  kBlanks  " a\n\"b\"\\ ｱ8 "  # a comment behind the text
kDigit "変換1"
kEmpty ""
EOF
if "$make_texts" "$scratch/texts.txt" "$scratch/sjis.h" "$scratch/utf8.h" 2>"$scratch/err"; then
    has "$scratch/sjis.h" 'inline constexpr char kBlanks[] ='
    has "$scratch/sjis.h" '    " a\n\"b\"\\ \xb1" "8 ";'
    has "$scratch/sjis.h" '    "\x95\xcf\x8a\xb7" "1";'
    has "$scratch/sjis.h" '    "";'
    has "$scratch/utf8.h" 'namespace utf8 {'
    has "$scratch/utf8.h" '    " a\n\"b\"\\ ｱ8 ";'
    has "$scratch/utf8.h" '    "変換1";'
else
    fail "a good texts file was refused: $(cat "$scratch/err")"
fi

# Faults: the texts file's lines (printf's escapes), and what the message says.
while IFS='|' read -r lines message; do
    printf "$lines" >"$scratch/bad.txt"
    rm -f "$scratch/sjis.h" "$scratch/utf8.h"
    if "$make_texts" "$scratch/bad.txt" "$scratch/sjis.h" "$scratch/utf8.h" 2>"$scratch/err"; then
        fail "accepted: $lines"
    else
        grep -qF -- "$message" "$scratch/err" || fail "for $lines: expected '$message', got: $(cat "$scratch/err")"
    fi
    [ ! -e "$scratch/sjis.h" ] && [ ! -e "$scratch/utf8.h" ] || fail "a header was left behind for: $lines"
done <<'EOF'
kA "x"\n\nkB "é"\n|bad.txt:3: U+00E9 é in kB has no CP932 form
kA "😀"\n|U+1F600 😀 in kA has no CP932 form
kA "〜"\n|U+301C 〜 in kA reads back from CP932 as U+FF5E ～
kA "\377"\n|bad.txt:1: the text of kA is no UTF-8
kA "x"\nkA "y"\n|bad.txt:2: kA is given twice
kA "x\n|the text has no closing double quote
kA "\\t"\n|\t is no escape of a text
kA "a\tb"\n|a control character in the text
kA x\n|the text of kA is not in double quotes
kA "x" y\n|more after the text of kA
1A "x"\n|an entry is a name, a blank and its text in double quotes
# nothing but a comment\n|holds no text
EOF

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "make_texts: every entry written as it stands, every fault refused"
