#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# One run of the window program on a real X server (Xvfb, no window
# manager), driven with xdotool as a user would: the mail file on the
# command line, the log file typed into the save-as dialog, the abort button
# clicked while the conversion runs and the question answered No (Escape),
# the success box confirmed (Return).  The exit code must be 0 and the log
# equal nisaru-convert's.  With SCREENSHOT, the progress window is saved
# there as PNG while it runs.
#
# Usage: e2e_xvfb.sh NISARU NISARU_CONVERT NISARU_MAILGEN [SCREENSHOT]
# Exits 77 (skipped) when Xvfb, xdotool or import is missing.
set -eu

if [ "${1:-}" != --inner ]; then
    exec sh "$(dirname "$0")/with_xvfb.sh" --needs "xdotool import" sh "$0" --inner "$@"
fi
shift
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
nisaru=$(absolute "$1") convert=$2 mailgen=$3 screenshot=${4:-}
. "$(dirname "$0")/texts.sh"
log_dialog=$(program_text kLogDialogTitle)
abort_caption=$(program_text kAbortCaption)
end_caption=$(program_text kEndCaption)

work=$(mktemp -d)
# No settings file of the user's.
export XDG_CONFIG_HOME="$work/config"
export XDG_CONFIG_DIRS="$work/system-config"
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "e2e_xvfb: $*" >&2
    [ -s "$work/stderr" ] && sed 's/^/  nisaru: /' "$work/stderr" >&2
    exit 1
}

# Whether the program still runs: one that has ended stays a zombie, which
# kill -0 still finds, until it is waited for.
running() {
    state=$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null) && [ "$state" != Z ]
}

# The visible window whose title is exactly $1, waited for up to a minute;
# empty if the program ended first.
find_window() {
    deadline=$(($(date +%s) + 60))
    while [ "$(date +%s)" -lt $deadline ]; do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1) || true
        if [ -n "$id" ]; then echo "$id"; return; fi
        running || return 0
        sleep 0.01
    done
}

# Plain text messages whose conversion takes most of a second: long enough
# to take the picture and press the button during it.
"$mailgen" --builtin-text --kind text --size 600M "$work/mail.mbx" >/dev/null
"$convert" --quiet "$work/mail.mbx" "$work/expected.log"

# The save-as dialog opens in the current directory: a short name to type.
(cd "$work" && NISARU_UI=qt exec "$nisaru" "$work/mail.mbx" >"$work/stderr" 2>&1) &
pid=$!

dialog=$(find_window "$log_dialog")
[ -n "$dialog" ] || fail "no log file dialog"
# Without a window manager the keyboard goes where it is sent.
xdotool windowfocus --sync "$dialog"
xdotool type --delay 5 out.log
xdotool key Return

frame=$(find_window 'Nisaru2.04PM')
[ -n "$frame" ] || fail "no progress window"
if [ -n "$screenshot" ]; then
    # Taken again until the window is painted: more than one colour in it.
    tries=0
    until import -window "$frame" "$screenshot" && [ "$(convert "$screenshot" -format %k info:)" -gt 1 ]; do
        [ $tries -lt 500 ] || fail "the progress window was never painted"
        tries=$((tries + 1))
    done
fi

# The abort button: 80 x 30 at (200, 10) from the client's lower left.
eval "$(xdotool getwindowgeometry --shell "$frame")"
xdotool mousemove --sync $((X + 240)) $((Y + HEIGHT - 25)) click 1
question=$(find_window "$abort_caption")
[ -n "$question" ] || fail "no abort question after the button (did the conversion end first?)"
xdotool windowfocus --sync "$question"
xdotool key Escape

# The success box, unless the conversion ended while the question was open
# (the program then ends without it).
success=$(find_window "$end_caption")
if [ -n "$success" ]; then
    xdotool windowfocus --sync "$success"
    xdotool key Return
fi

status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "exit code $status, expected 0"
cmp "$work/expected.log" "$work/out.log" || fail "the log differs from nisaru-convert's"
echo "e2e_xvfb: passed"
