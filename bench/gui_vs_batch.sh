#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The window program against the batch converter, on a real X server (Xvfb).
#
# On one generated text-heavy mail file (warm in the page cache), best of N:
#   batch   nisaru-convert --quiet MAIL LOG
#   window  nisaru MAIL with the progress window shown: from the Return that
#           confirms the log file in the save-as dialog to the log's close
#           (just before the success box; inotifywait tells it at once), the
#           dialogs answered by xdotool
# and the abort button's answer time while a conversion runs: from the
# button's release to the question box being on the screen (each run, and
# the slowest), on ten copies of the mail file one after the other, which
# take long enough to be interrupted on several processors.
# Both logs must be equal.
#
# Targets: window <= 1.10 x batch; the question within 100 ms of the click.
# Exit status 0 when both are met, 2 when not, 1 on failure; 77 when Xvfb or
# xdotool is missing.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "$0")/common.sh"

usage() {
  print_usage <<'EOF'
  --runs N      runs of each kind; the best time counts (default 5)
  --size SIZE   size of the mail file (default 200M; K, M, G suffixes)
EOF
}

# The outer run builds and starts the inner one on its own X server.
if [ "${1:-}" = --inner ]; then
  shift
  inner=1
else
  inner=0
fi
runs=5
parse_options "$@"

if [ $inner -eq 0 ]; then
  for tool in Xvfb xdotool inotifywait; do
    command -v "$tool" > /dev/null || { echo "gui_vs_batch: skipped, $tool is not installed"; exit 77; }
  done
  echo "== building (Release) in $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$build" -j "$(nproc)" --target nisaru nisaru-convert nisaru-mailgen > /dev/null
  exec sh "$root/tests/with_xvfb.sh" bash "$0" --inner "$@"
fi

build=$(cd "$build" && pwd)
nisaru="$build/nisaru"
convert="$build/nisaru-convert"
mail=$(generate_mail "gui-text-$size.mbx" text "$size")
cat "$mail" > /dev/null
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT

now_ns() { date +%s%N; }
seconds() { printf '%d.%03d' $(($1 / 1000000000)) $(($1 / 1000000 % 1000)); }

fail() {
  echo "gui_vs_batch: $*" >&2
  if [ -n "$pid" ] && ! kill -0 "$pid" 2> /dev/null; then
    local status=0
    wait "$pid" || status=$?
    echo "  nisaru ended with $status" >&2
  fi
  [ -s "$work/stderr" ] && sed 's/^/  nisaru: /' "$work/stderr" >&2
  local id
  for id in $(xdotool search --onlyvisible --name . 2> /dev/null); do
    echo "  window on the screen: $(xdotool getwindowname "$id" 2> /dev/null)" >&2
  done
  exit 1
}

# Waits for the visible window titled exactly $1 (up to 60 s) and prints its
# id; prints nothing when the program ends first.  A search costs a few
# milliseconds of processor time, taken from the program measured: the
# searches pause between them unless $2 is "at once".
find_window() {
  local deadline=$(($(now_ns) + 60000000000)) id
  while [ "$(now_ns)" -lt $deadline ]; do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2> /dev/null | head -n 1) || true
    if [ -n "$id" ]; then echo "$id"; return; fi
    kill -0 "$pid" 2> /dev/null || return 0
    [ "${2:-}" = "at once" ] || sleep 0.02
  done
}

# Starts the window program on the mail file and confirms LOG, a name in
# the work directory, in the save-as dialog (which opens there: a short name
# to type); started is the time of that Return.
started=0
start_window_run() {
  (cd "$work" && NISARU_UI=qt exec "$nisaru" "${2:-$mail}" 2> "$work/stderr") &
  pid=$!
  local dialog
  dialog=$(find_window 'ログファイルを指定')
  [ -n "$dialog" ] || fail "no log file dialog"
  xdotool windowfocus --sync "$dialog"
  xdotool type --delay 5 "$1"
  started=$(now_ns)
  xdotool key Return
}

# Answers the box titled $1 with key $2 and waits for the program's end.
answer_and_end() {
  local box
  box=$(find_window "$1")
  [ -n "$box" ] || fail "no box \"$1\""
  xdotool windowfocus --sync "$box"
  xdotool key "$2"
  local status=0
  wait "$pid" || status=$?
  pid=""
  [ $status -eq 0 ] || fail "nisaru ended with $status"
}

# Every file closed after writing in the work directory, by name.
coproc CLOSED { inotifywait -m -e close_write --format '%f' "$work" 2>&1; }
until read -r -u "${CLOSED[0]}" line && [ "$line" = "Watches established." ]; do :; done

best_batch=0
best_window=0
for run in $(seq "$runs"); do
  rm -f "$work/batch.log"
  t0=$(now_ns)
  "$convert" --quiet "$mail" "$work/batch.log"
  t=$(($(now_ns) - t0))
  [ $best_batch -eq 0 ] || [ $t -lt $best_batch ] && best_batch=$t

  # The run's end: the log closed, just before the box.
  rm -f "$work/window.log"
  start_window_run window.log
  until read -r -u "${CLOSED[0]}" name && [ "$name" = window.log ]; do :; done
  t=$(($(now_ns) - started))
  answer_and_end '終了' Return
  [ $best_window -eq 0 ] || [ $t -lt $best_window ] && best_window=$t
  cmp -s "$work/batch.log" "$work/window.log" || fail "the window's log differs from nisaru-convert's"
  echo "run $run: batch $(seconds "$best_batch") s best so far, window $(seconds "$t") s"
done

# The abort button, a fifth of a second into a conversion; Return answers
# the question Yes and ends the run.
long="$data/gui-text-$size-10x.mbx"
if [ ! -s "$long" ] || [ "$mail" -nt "$long" ]; then
  for copy in $(seq 10); do cat "$mail"; done > "$long.part"
  mv "$long.part" "$long"
fi
cat "$long" > /dev/null
slowest=0
answers=""
for run in $(seq "$runs"); do
  rm -f "$work/abort.log"
  start_window_run abort.log "$long"
  frame=$(find_window 'Nisaru2.04PM')
  [ -n "$frame" ] || fail "no progress window"
  sleep 0.2
  eval "$(xdotool getwindowgeometry --shell "$frame")"
  # The button acts on the release; xdotool click would add 100 ms of its own.
  xdotool mousemove --sync $((X + 240)) $((Y + HEIGHT - 25)) mousedown 1
  t0=$(now_ns)
  xdotool mouseup 1
  [ -n "$(find_window '中断ボタンが押されました' 'at once')" ] || fail "no abort question (did the conversion end first?)"
  t=$(($(now_ns) - t0))
  answer_and_end '中断ボタンが押されました' Return
  answers="$answers $((t / 1000000))"
  [ $t -gt $slowest ] && slowest=$t
done

ratio=$(awk -v w="$best_window" -v b="$best_batch" 'BEGIN { printf "%.3f", w / b }')
echo
echo "mail file: $mail ($(stat -c %s "$mail") bytes)"
echo "batch  (nisaru-convert --quiet), best of $runs: $(seconds "$best_batch") s"
echo "window (nisaru, progress shown), best of $runs: $(seconds "$best_window") s  = $ratio x batch (target <= 1.10)"
echo "abort question after the release of the button, ms:$answers; slowest $(seconds "$slowest") s (target <= 0.100)"
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.10) }' && [ $slowest -le 100000000 ] && exit 0
exit 2
