# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the test scripts.  program_text NAME prints the program's text
# of that name as resources/texts.txt writes it, in UTF-8, which is how the
# program shows it under a UTF-8 locale.  It reads texts without escapes
# only; for any other it prints nothing and fails.
texts_file=$(cd "$(dirname "$0")/.." && pwd)/resources/texts.txt
program_text() {
    text=$(sed -n "s/^[[:space:]]*$1[[:space:]][[:space:]]*\"\([^\"\\\\]*\)\"[[:space:]]*\(#.*\)\{0,1\}\$/\1/p" \
        "$texts_file")
    [ -n "$text" ] || { echo "no text $1 without escapes in $texts_file" >&2; return 1; }
    printf '%s' "$text"
}
