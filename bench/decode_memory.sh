#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The peak resident memory of nisaru-convert --decode on input made to make
# it grow: one long message from a pipe and compressed (gzip, zstd), which
# the decode mode cannot read at offsets; messages of 200,000 parts (eight
# of them) and of a million, and of two million header fields, on one
# thread and on eight.  Target: every run at most 256 MiB.  Exit status 0 when all are
# met, 2 when one is missed, 1 when a command fails.
#
# GNU time (Debian package time) measures; the long message is --size
# (default 1G) of text lines, made as it is read, never stored plain.
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=1
size=1G
usage() {
  print_usage <<'EOF'
  --runs N      unused (each input is run once)
  --size SIZE   size of the long message (default 1G; K, M, G suffixes)
EOF
}
parse_options "$@"

memory_setup

# long_message: one message of $size bytes of text lines, on standard output.
long_message() {
  printf 'From - long\nSubject: long\nContent-Type: text/plain; charset=us-ascii\n\n'
  head -c "$size" < <(yes 'a line of the long message, the same again and again until the end')
  printf '\nFrom - after\nSubject: after\n\nthe message after it\n'
}

# many NAME AWK-PROGRAM: the mail file NAME in the data directory, made by
# the program once.
many() {
  local file="$data/$1"
  [ -s "$file" ] || { awk "BEGIN { $2 }" > "$file.part" && mv "$file.part" "$file"; }
  echo "$file"
}
# Eight of them, for eight threads at once.
parts200k=$(many parts-200k.mail 'for (m = 0; m < 8; m++) {
  print "From - p\nContent-Type: multipart/mixed; boundary=b\n";
  for (k = 0; k < 200000; k++) print "--b\nContent-Type: application/x-a\n\nbytes"; print "--b--" }')
parts1m=$(many parts-1m.mail 'print "From - p\nContent-Type: multipart/mixed; boundary=b\n";
  for (k = 0; k < 1000000; k++) print "--b\n\nt"; print "--b--"')
fields2m=$(many fields-2m.mail 'print "From - f"; for (k = 0; k < 2000000; k++) print "X-Field: " k;
  print "\nbody"')
for z in gzip zstd; do
  packed="$data/long-$size.mail.$z"
  [ -s "$packed" ] || { long_message | "$z" -1 -c > "$packed.part" && mv "$packed.part" "$packed"; }
done

long_message | peak "one message of $size from a pipe" "$convert" --quiet --decode - -
for z in gzip zstd; do
  peak "one message of $size, $z" "$convert" --quiet --decode "$data/long-$size.mail.$z" -
done
for f in "$parts200k" "$parts1m" "$fields2m"; do
  for jobs in 1 8; do
    peak "$(basename "$f"), $jobs thread(s)" "$convert" --quiet --decode --jobs "$jobs" "$f" -
  done
done
[ $met = 1 ] || exit 2
