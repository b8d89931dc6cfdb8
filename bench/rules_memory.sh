#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The peak resident memory of nisaru-convert by the byte rules (to a
# Shift-JIS log) on input made to make it grow: one body line of --size
# bytes (default 600M) in a file and from a pipe, and a file of 3 GiB of NUL
# bytes alone (sparse), which is one line; on one thread and on eight; and
# a line of that size that the rules drop (a second part), to either log.
# Target: every run at most 256 MiB.  Exit status 0 when all are met, 2
# when one is missed, 1 when a command fails.
#
# GNU time (Debian package time) measures.
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=1
size=600M
usage() {
  print_usage <<'EOF_USAGE'
  --runs N      unused (each input is run once)
  --size SIZE   size of the long line (default 600M; K, M, G suffixes)
EOF_USAGE
}
parse_options "$@"

memory_setup

# long_line: a message whose body is one line of $size bytes, on standard output.
long_line() {
  printf 'From - long\nSubject: long\n\n'
  head -c "$size" < <(yes 'a piece of the long line, ' | tr -d '\n')
  printf '\nFrom - after\nSubject: after\n\nthe message after it\n'
}

# dropped_line: a message whose second part is one line of $size bytes.
dropped_line() {
  printf 'From - long\nContent-Type: multipart/mixed; boundary="b"\n\n--b\nkept\n--b\n\n'
  head -c "$size" < <(yes 'QUFB' | tr -d '\n')
  printf '\n--b--\nFrom - after\nSubject: after\n\nthe message after it\n'
}

line="$data/long-line-$size.mail"
[ -s "$line" ] || { long_line > "$line.part" && mv "$line.part" "$line"; }
nuls="$data/nul-3G.mail"
[ -s "$nuls" ] || { truncate -s 3G "$nuls.part" && mv "$nuls.part" "$nuls"; }

long_line | peak "one line of $size from a pipe" "$convert" --quiet - -
for f in "$line" "$nuls"; do
  for jobs in 1 8; do
    peak "$(basename "$f"), $jobs thread(s)" "$convert" --quiet --jobs "$jobs" "$f" -
  done
done
for to in shift_jis utf-8; do
  dropped_line | peak "a dropped line of $size from a pipe, to $to" "$convert" --quiet --to="$to" - -
done
[ $met = 1 ] || exit 2
