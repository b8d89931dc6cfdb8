#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The catalogues of the program's own messages cover the sources: every
# message that xgettext finds in them is in po/nisaru.pot, the template
# holds no message they have dropped, and each po/LANGUAGE.po translates
# every one of them.
#   test_catalogue.sh SOURCE_DIR VERSION
# Exit 77 (skipped) when gettext's tools are missing.
set -u
source=$1
version=$2
for tool in xgettext msgcmp; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (package gettext)"; exit 77; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

sh "$source/po/make-pot.sh" "$source" "$scratch/sources.pot" "$version" 2>"$scratch/xgettext" ||
  { cat "$scratch/xgettext"; echo "FAIL: xgettext"; exit 1; }
msgcmp --use-untranslated "$source/po/nisaru.pot" "$scratch/sources.pot" ||
  fail "po/nisaru.pot lacks messages of the sources (cmake --build build --target nisaru_pot makes it again)"
msgcmp --use-untranslated "$scratch/sources.pot" "$source/po/nisaru.pot" ||
  fail "po/nisaru.pot holds messages that the sources no longer have"
for po in "$source"/po/*.po; do
  msgcmp "$po" "$scratch/sources.pot" ||
    fail "$po does not translate every message (msgmerge it with po/nisaru.pot, then translate)"
done

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "catalogues: every message of the sources is translated"
