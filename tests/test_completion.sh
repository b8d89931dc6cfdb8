#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The bash completions that the build makes from the option table, run as
# bash-completion runs them: the words of a command line given, the reply
# compared.
#   test_completion.sh COMPLETIONS_DIR
# Exit 77 (skipped) without bash-completion (Debian package bash-completion).
set -u
completions=$1
library=/usr/share/bash-completion/bash_completion
[ -r "$library" ] || { echo "skipped: $library is missing"; exit 77; }
# shellcheck source=/dev/null
. "$library"
# shellcheck source=/dev/null
. "$completions/nisaru" && . "$completions/nisaru-convert" || { echo "FAIL: the completions do not load"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir box
: >inbox.mail
: >./--odd.mail

# Outside a completion compopt does nothing; what it is asked is kept.
compopt() { asked="$asked $*"; }

failures=0
# complete LINE: COMPREPLY, sorted, for the command line LINE (the cursor at
# its end), its words split as bash splits them (at blanks, and around =,
# one of COMP_WORDBREAKS).
complete_line() {
  local line=$1 word
  COMP_WORDS=()
  for word in $line; do
    while [[ $word == *=* ]]; do
      COMP_WORDS+=("${word%%=*}" "=")
      word=${word#*=}
    done
    [ -n "$word" ] && COMP_WORDS+=("$word")
  done
  [[ $line == *" " || $line == *= ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  asked=""
  local function
  function=$(complete -p "${COMP_WORDS[0]}" | sed 's/.*-F \([^ ]*\) .*/\1/')
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}

# The line, the reply expected, why.
while IFS='|' read -r line expected why; do
  actual=$(complete_line "$line")
  [ "$actual" = "$expected" ] || { echo "FAIL: '$line' ($why): expected '$expected', got '$actual'"; failures=$((failures + 1)); }
done <<'CASES'
nisaru-convert --de|--decode|a switch of both programs
nisaru --de|--decode|the window program's own completion
nisaru-convert --t|--to=|an option whose value is joined to it
nisaru-convert --to=|shift_jis utf-8|the values of --to, from the table
nisaru-convert --to=u|utf-8|a value begun
nisaru-convert --headers=|all reader|the literal values of a list, not its FIELD placeholder
nisaru-convert --to |shift_jis utf-8|the value as the next word
nisaru-convert --decode=|no yes|a switch that the settings file sets takes yes or no
nisaru-convert --decode |--odd.mail box inbox.mail|a switch takes no next word: the operands follow
nisaru-convert --jobs |||a number is not guessed
nisaru-convert -d |box|folders after -d
nisaru-convert --output-dir=|box|folders after --output-dir=
nisaru-convert in|inbox.mail|files for MAIL
nisaru-convert inbox.mail i|inbox.mail|files for LOG
nisaru-convert -|--append --decode --headers= --help --jobs --keep-deleted --output-dir --quiet --to= --update --version|every option of nisaru-convert
nisaru -|--decode --headers= --help --keep-deleted --to= --version|every option of nisaru, and no other
nisaru-convert -- --|--odd.mail|after -- every word is an operand
nisaru --a||nisaru has no --append
CASES

# --to= keeps the cursor behind the =, a whole option does not.
complete_line "nisaru-convert --t" >/dev/null
[[ $asked == *nospace* ]] || { echo "FAIL: --to= is followed by a blank"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "completions: all checks passed"
