#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Speed and memory of nisaru-convert.
#
# Generates (or reuses) two mail files, one heavy with attachments and one
# heavy with text, warms them into the page cache and times, best of N runs
# each, on one processor (taskset -c 0), on four (taskset -c 0-3) and on
# seven (taskset -c 0-6; all there are when fewer): nisaru-convert writing
# /dev/null, in Shift-JIS and in UTF-8, and writing a file beside the mail
# file; `nkf -s` and `iconv -f ISO-2022-JP -t CP932`, which run on one
# processor anyway; and linecount, a memchr line count of the file read in
# 1 MiB blocks on one processor: the speed limit of any line-by-line
# reader.  The decode mode (--decode) on one processor and on four against
# gmime_loop, the plain GMime reading of the same messages on one processor
# (bench/gmime_loop.cpp).  Then the peak resident memory of nisaru-convert
# on four threads, by the rules and in the decode mode, on a 20 MiB file
# and, with --big, on a 2 GiB one: it must not grow with the file.
#
# Targets, each the median of the ratios of paired runs (the two commands
# timed in turn on the same processors, --pairs times), printed as ratios:
# the speed against linecount on one processor (Shift-JIS, /dev/null) on
# one processor at least 0.7 on text and 1.2 on attachments, on four at
# least 1.5 on text and 2.2 on attachments, on seven at least 2.5 on text;
# the UTF-8 log at least 0.8 of the Shift-JIS log's speed on both mails;
# one big message (the text mail as the body of a single message, all of
# it written) at least 1.5 times as fast on four processors as on one; the
# decode mode at least as fast as gmime_loop on one processor and three
# and a half times as fast on four.  And nisaru-convert --version and a run
# by the byte rules load no GMime (the loader's own account, LD_DEBUG).
# With --big, at most 64 MiB each.  Exit status 0 when all are met, 2 when
# not, 1 on failure.
#
# Measured on a virtual machine with 15 processors (AMD EPYC with AVX-512
# VBMI2: the kernel's avx512vbmi2 variant), shared with other work, the
# mail files in the page cache, the targets' medians in two series (of 21
# and of 11 pairs); the machine's speed drifts, so compare versions in
# pairs too:
#
#                   text         attachments
#   1 processor     0.69, 0.71   1.56, 1.65
#   4 processors    1.58, 1.85   1.97, 2.38
#   7 processors    1.20, 1.73
#   UTF-8 log       0.72, 0.69   0.95, 0.96
#   one big message on four processors: 0.84, 0.83 of one's speed
#
# Not met there: text on seven processors, the UTF-8 log on text, one big
# message, the decode mode on four; text on one processor and attachments
# on four in one series of the two.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "$0")/common.sh"

usage() {
  print_usage "[--big]" <<'EOF'
  --big         also measure the memory on a 2 GiB mail file
  --pairs N     time each target's two commands N times in turn (default 11)
  --runs N      time each command N times and keep the best (default 3)
  --size SIZE   size of the two timed mail files (default 200M; K, M, G suffixes)
EOF
}
own_option() {
  case "$1" in
    --big) big=1 ;;
    --pairs) pairs=${2:?--pairs needs a value}; return 2 ;;
    *) return 1 ;;
  esac
}

big=0
pairs=11
runs=3
parse_options "$@"

echo "== building (Release) in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNISARU_BENCH=ON > /dev/null
cmake --build "$build" -j "$(nproc)" --target nisaru-convert nisaru-mailgen linecount gmime_loop > /dev/null
convert="$build/nisaru-convert"
linecount="$build/bench/linecount"
gmime_loop="$build/bench/gmime_loop"

notes=()
have_nkf=1
command -v nkf > /dev/null || { have_nkf=0; notes+=("nkf is missing (Debian package nkf): its row is left out"); }
gnu_time=/usr/bin/time
[ -x "$gnu_time" ] || { gnu_time=""; notes+=("GNU time is missing (Debian package time): no memory figures"); }

# The processors of the wide rows: 0-3 and 0-6, or all this process may run
# on when there are fewer.
cpus=$(nproc)
wide=$((cpus < 4 ? cpus : 4))
wider=$((cpus < 7 ? cpus : 7))
one="taskset -c 0"
many="taskset -c 0-$((wide - 1))"
more="taskset -c 0-$((wider - 1))"
[ "$wide" -lt 4 ] && notes+=("only $cpus processors: the wide rows are $wide processors, not 4")
[ "$wider" -lt 7 ] && notes+=("only $cpus processors: the wider rows are $wider processors, not 7")

# best_time SETUP COMMAND...: the least wall-clock time in seconds of $runs
# runs of COMMAND; SETUP (a shell command, may be empty) runs untimed before
# each run.  It runs in $(...), where set -e does not act: a failure of
# either ends it with that status, after a line that says which.
best_time() {
  local setup=$1 best="" start end seconds status
  shift
  for ((run = 0; run < runs; run++)); do
    if [ -n "$setup" ]; then
      eval "$setup" || { status=$?; echo "run.sh: failed (exit status $status): $setup" >&2; return $status; }
    fi
    start=$EPOCHREALTIME
    "$@" || { status=$?; echo "run.sh: failed (exit status $status): $*" >&2; return $status; }
    end=$EPOCHREALTIME
    seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.5f", b - a }')
    if [ -z "$best" ] || awk -v s="$seconds" -v b="$best" 'BEGIN { exit !(s < b) }'; then best=$seconds; fi
  done
  echo "$best"
}

out="$data/out.log"
# Each command: PINNING FILE.
nisaru_to_null() { $1 "$convert" --quiet "$2" - > /dev/null; }
nisaru_utf8_to_null() { $1 "$convert" --quiet --to=utf-8 "$2" - > /dev/null; }
nisaru_to_file() { $1 "$convert" --quiet "$2" "$out"; }
run_nkf() { $1 nkf -s < "$2" > /dev/null; }
iconv_flags=()
run_iconv() { $1 iconv "${iconv_flags[@]}" -f ISO-2022-JP -t CP932 "$2" > /dev/null; }
run_linecount() { $1 "$linecount" "$2" > /dev/null; }
nisaru_decode_to_null() { $1 "$convert" --quiet --decode "$2" - > /dev/null; }
# gmime_loop says its count of messages on standard error: that is kept
# aside and shown when it fails.
run_gmime_loop() {
  $1 "$gmime_loop" "$2" > /dev/null 2> "$data/gmime_loop.err" && return
  local status=$?
  cat "$data/gmime_loop.err" >&2
  return $status
}

files=("$(generate_mail "attachments-$size.mail" attachments "$size")" "$(generate_mail "text-$size.mail" text "$size")")
labels=(attachments text)
# One big message: the text mail after a header of its own, its separator
# lines defused, so that all of it is one message's body, written.
big_message="$data/one-message-$size.mail"
if [ ! -s "$big_message" ] || [ "${files[1]}" -nt "$big_message" ]; then
  { printf 'From - Mon Jan  1 00:00:00 2024\nSubject: one big message\n\n'; sed 's/^From - /From-x /' "${files[1]}"; } \
    > "$big_message.part" && mv "$big_message.part" "$big_message"
fi

for f in "${files[@]}"; do
  if ! iconv -f ISO-2022-JP -t CP932 "$f" > /dev/null 2>&1; then
    iconv_flags=(-c)
    notes+=("iconv stops at a byte it cannot convert in $(basename "$f"): it runs with -c (such bytes left out)")
    break
  fi
done

# Rows: label, command, pinning, setup.  Row 0 is the limit, row 1 the
# Shift-JIS run on one processor, row 2 on the wide set, row 3 UTF-8 on one,
# row 8 Shift-JIS on the wider set; rows 9 and 10 the decode mode, row 11
# its yardstick.
rows=("linecount, 1 processor (limit)" "nisaru-convert, 1 processor" "nisaru-convert, $wide processors"
      "nisaru-convert --to=utf-8, 1 processor" "nisaru-convert --to=utf-8, $wide processors"
      "nisaru-convert > file, 1 processor" "nisaru-convert > file, $wide processors"
      "iconv -f ISO-2022-JP -t CP932${iconv_flags:+ -c}" "nisaru-convert, $wider processors"
      "nisaru-convert --decode, 1 processor" "nisaru-convert --decode, $wide processors"
      "gmime_loop, 1 processor (decode yardstick)")
commands=(run_linecount nisaru_to_null nisaru_to_null nisaru_utf8_to_null nisaru_utf8_to_null nisaru_to_file
          nisaru_to_file run_iconv nisaru_to_null nisaru_decode_to_null nisaru_decode_to_null run_gmime_loop)
pinning=("$one" "$one" "$many" "$one" "$many" "$one" "$many" "$one" "$more" "$one" "$many" "$one")
setups=("" "" "" "" "" "rm -f '$out'" "rm -f '$out'" "" "" "" "" "")
if [ $have_nkf = 1 ]; then rows+=("nkf -s"); commands+=(run_nkf); pinning+=("$one"); setups+=(""); fi

declare -A rate
bytes=()
for i in "${!files[@]}"; do
  f=${files[$i]}
  bytes[$i]=$(stat -c %s "$f")
  echo "== timing ${labels[$i]}: $f (${bytes[$i]} bytes, best of $runs)" >&2
  cat "$f" > /dev/null  # into the page cache
  for r in "${!rows[@]}"; do
    seconds=$(best_time "${setups[$r]}" "${commands[$r]}" "${pinning[$r]}" "$f")
    rate[$r,$i]=$(awk -v b="${bytes[$i]}" -v s="$seconds" 'BEGIN { printf "%.1f", b / 1e6 / s }')
  done
done
rm -f "$out"

echo
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//') ($cpus processors)"
row() { printf '%-42s %14s %14s\n' "$@"; }
row "MB/s (1 MB = 10^6 bytes)" "${labels[0]}" "${labels[1]}"
row "file size, MB" "$(awk -v b="${bytes[0]}" 'BEGIN { printf "%.1f", b / 1e6 }')" \
  "$(awk -v b="${bytes[1]}" 'BEGIN { printf "%.1f", b / 1e6 }')"
for r in "${!rows[@]}"; do row "${rows[$r]}" "${rate[$r,0]}" "${rate[$r,1]}"; done
ratio() { awk -v a="${rate[$1,0]}" -v b="${rate[$2,0]}" -v c="${rate[$1,1]}" -v d="${rate[$2,1]}" \
  'BEGIN { printf "%.2f %.2f", a / b, c / d }'; }
ratios() { local label=$1; shift; read -r a t <<< "$(ratio "$@")"; row "$label" "$a" "$t"; }
echo
ratios "1 processor / linecount" 1 0
ratios "$wide processors / linecount" 2 0
ratios "UTF-8 / Shift-JIS, 1 processor" 3 1
ratios "UTF-8 / Shift-JIS, $wide processors" 4 2
ratios "1 processor / iconv" 1 7
ratios "$wide processors / iconv" 2 7
ratios "$wider processors / linecount" 8 0
ratios "--decode, 1 processor / gmime_loop" 9 11
ratios "--decode, $wide processors / gmime_loop" 10 11
if [ $have_nkf = 1 ]; then
  ratios "1 processor / nkf" 1 12
  ratios "$wide processors / nkf" 2 12
fi

peak_big=""
peak_big_decode=""
if [ -n "$gnu_time" ]; then
  echo
  memory_files=("$(generate_mail mixed-20M.mail mixed 20M)")
  [ $big = 1 ] && memory_files+=("$(generate_mail mixed-2G.mail mixed 2G)")
  row "peak resident memory, $wide threads" "KiB" ""
  for f in "${memory_files[@]}"; do
    kib=$(peak_kib $many "$convert" --quiet --jobs "$wide" "$f" -)
    row "nisaru-convert, $(basename "$f")" "$kib" ""
    decode_kib=$(peak_kib $many "$convert" --quiet --decode --jobs "$wide" "$f" -)
    row "nisaru-convert --decode, $(basename "$f")" "$decode_kib" ""
    [[ $f == *2G* ]] && peak_big=$kib && peak_big_decode=$decode_kib
  done
fi

for n in "${notes[@]}"; do echo "note: $n"; done

# seconds COMMAND PINNING FILE: the wall-clock time of one run.
seconds() { runs=1 best_time "" "$@"; }
# paired COMMAND_A PINNING_A COMMAND_B PINNING_B FILE: the median, over
# $pairs pairs of runs (A, then B), of B's time over A's: how many times
# as fast as B A is.  The machine's speed drifts alike for both of a pair.
paired() {
  local a b ratios=()
  for ((pair = 0; pair < pairs; pair++)); do
    a=$(seconds "$1" "$2" "$5") || return
    b=$(seconds "$3" "$4" "$5") || return
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b / a }')")
  done
  printf '%s\n' "${ratios[@]}" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# loads_no_gmime COMMAND...: whether the command's run loads no GMime, as
# the dynamic loader tells the files it opens.
loads_no_gmime() {
  local said
  said=$(LD_DEBUG=files "$@" 2>&1 > /dev/null) || return
  ! grep -q 'file=[^ ]*libgmime' <<< "$said"
}

met=1
# target TEXT RATIO LEAST: the ratio against the least it must be.
target() {
  if awk -v r="$2" -v l="$3" 'BEGIN { exit !(r >= l) }'; then
    printf 'target met:    %-56s %5s (>= %s)\n' "$1" "$2" "$3"
  else
    printf 'target missed: %-56s %5s (>= %s)\n' "$1" "$2" "$3"
    met=0
  fi
}
check() {  # check TEXT AWK-CONDITION
  if awk "BEGIN { exit !($2) }"; then echo "target met:    $1"; else echo "target missed: $1"; met=0; fi
}
flag() {  # flag TEXT COMMAND...: met when the command succeeds
  local text=$1
  shift
  if "$@"; then echo "target met:    $text"; else echo "target missed: $text"; met=0; fi
}
echo
echo "== targets: medians of $pairs paired runs (speed of the first over the second)" >&2
# labels: 0 attachments, 1 text.
for i in 1 0; do cat "${files[$i]}" > /dev/null; done
target "text: 1 processor / linecount" "$(paired nisaru_to_null "$one" run_linecount "$one" "${files[1]}")" 0.7
target "text: $wide processors / linecount" "$(paired nisaru_to_null "$many" run_linecount "$one" "${files[1]}")" 1.5
target "text: $wider processors / linecount" "$(paired nisaru_to_null "$more" run_linecount "$one" "${files[1]}")" 2.5
target "attachments: 1 processor / linecount" \
  "$(paired nisaru_to_null "$one" run_linecount "$one" "${files[0]}")" 1.2
target "attachments: $wide processors / linecount" \
  "$(paired nisaru_to_null "$many" run_linecount "$one" "${files[0]}")" 2.2
for i in 1 0; do
  target "${labels[$i]}: UTF-8 log / Shift-JIS log, 1 processor" \
    "$(paired nisaru_utf8_to_null "$one" nisaru_to_null "$one" "${files[$i]}")" 0.8
done
cat "$big_message" > /dev/null
target "one big message: $wide processors / 1 processor" \
  "$(paired nisaru_to_null "$many" nisaru_to_null "$one" "$big_message")" 1.5
for i in 0 1; do
  target "${labels[$i]}: --decode, 1 processor / gmime_loop" \
    "$(paired nisaru_decode_to_null "$one" run_gmime_loop "$one" "${files[$i]}")" 1
  target "${labels[$i]}: --decode, $wide processors / gmime_loop" \
    "$(paired nisaru_decode_to_null "$many" run_gmime_loop "$one" "${files[$i]}")" 3.5
done
flag "nisaru-convert --version loads no GMime" loads_no_gmime "$convert" --version
flag "a run by the byte rules loads no GMime" loads_no_gmime "$convert" --quiet "${files[1]}" -
decode_loads_gmime() { ! loads_no_gmime "$convert" --quiet --decode "${files[1]}" -; }
flag "--decode loads GMime (so the look above sees it)" decode_loads_gmime
[ -n "$peak_big" ] && check "peak memory on 2 GiB, $wide threads <= 64 MiB" "$peak_big <= 65536"
[ -n "$peak_big_decode" ] && check "--decode: peak memory on 2 GiB, $wide threads <= 64 MiB" "$peak_big_decode <= 65536"
[ $met = 1 ] || exit 2
