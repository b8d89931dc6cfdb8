#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Writes the template of the program's own messages, as xgettext finds them
# in the sources by the names of platform/text.h (Tr, TrPlural, N_).
#   make-pot.sh SOURCE_DIR OUTPUT VERSION
set -eu
cd "$1"
# Sorted, so that the template does not change with the order of the files.
sources=$(ls shell/*.cpp platform/*.cpp engine/*.cpp engine/*/*.cpp | LC_ALL=C sort)
# shellcheck disable=SC2086
xgettext --language=C++ --from-code=UTF-8 --keyword=Tr --keyword=TrPlural:1,2 --keyword=N_ \
  --add-location=file --sort-by-file --package-name=nisaru --package-version="$3" \
  --copyright-holder="the Nisaru developers" --msgid-bugs-address=nisaru@nisaru.org -o "$2" $sources
