#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The display goes away in the middle of a run: the window program on a
# real X server (Xvfb), its X server killed while the worker converts.  The
# mail comes through a named pipe whose writer gives it and then holds the
# pipe open, so that the run is under way, whatever the machine's speed,
# when the server goes.  The program must end with exit code 1 and its
# message on standard error, and the log must be a head of nisaru-convert's
# log that ends at a line end (CR LF).
#
# Usage: xvfb_killed.sh NISARU NISARU_CONVERT
# Exits 77 (skipped) when Xvfb or xdotool is missing.
set -eu

if [ "${1:-}" != --inner ]; then
    exec sh "$(dirname "$0")/with_xvfb.sh" --needs "xdotool" sh "$0" --inner "$@"
fi
shift
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
nisaru=$(absolute "$1") convert=$2
. "$(dirname "$0")/texts.sh"
log_dialog=$(program_text kLogDialogTitle)

work=$(mktemp -d)
# No settings file of the user's.
export XDG_CONFIG_HOME="$work/config"
export XDG_CONFIG_DIRS="$work/system-config"
pid= writer=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    [ -n "$writer" ] && kill "$writer" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "xvfb_killed: $*" >&2
    [ -s "$work/stderr" ] && sed 's/^/  nisaru: /' "$work/stderr" >&2
    exit 1
}

# Waits up to a minute for the condition (a command) to hold.
await() {
    tries=0
    while ! "$@"; do
        kill -0 "$pid" 2>/dev/null || return 1
        [ $tries -lt 6000 ] || return 1
        sleep 0.01
        tries=$((tries + 1))
    done
}

awk 'BEGIN { for (i = 0; i < 20000; i++) printf "From - %d\nSubject: s %d\n\nbody %d\n", i, i, i }' >"$work/head.mail"
"$convert" --quiet "$work/head.mail" "$work/expected.log"
mkfifo "$work/mail.fifo"
(cat "$work/head.mail"; while [ ! -e "$work/done" ]; do sleep 0.05; done) >"$work/mail.fifo" &
writer=$!

(cd "$work" && NISARU_UI=qt exec "$nisaru" "$work/mail.fifo" >"$work/stderr" 2>&1) &
pid=$!

dialog_shown() {
    dialog=$(xdotool search --onlyvisible --name "^$log_dialog\$" 2>/dev/null | head -n 1) || true
    [ -n "$dialog" ]
}
await dialog_shown || fail "no log file dialog"
xdotool windowfocus --sync "$dialog"
xdotool type --delay 5 out.log
xdotool key Return

# The whole head converted: the rest of the mail is still to come.
log_written() { [ -s "$work/out.log" ] && [ "$(stat -c %s "$work/out.log")" -ge 65536 ]; }
await log_written || fail "the conversion did not begin"
kill "$XVFB_PID"

status=0
wait "$pid" || status=$?
pid=
touch "$work/done"
[ "$status" -eq 1 ] || fail "exit code $status, expected 1"
grep -q "exit called while the run was under way" "$work/stderr" || fail "no message on standard error"
size=$(stat -c %s "$work/out.log")
cmp -s -n "$size" "$work/out.log" "$work/expected.log" || fail "the log is no head of nisaru-convert's log"
[ "$(tail -c 2 "$work/out.log" | od -An -tx1 | tr -d ' ')" = 0d0a ] || fail "the log ends inside a line"
echo "xvfb_killed: passed, $size bytes in the log"
