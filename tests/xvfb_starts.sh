#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Many starts of the window program on an X server that has no other
# client, which resets itself whenever its last client leaves: the
# program's check of the display must not leave Qt's own connection to
# meet such a reset.  Each start waits in the open of a named pipe as mail
# file (no writer), where SIGTERM ends it with exit code 1; it must never
# end by abort (134), nor find the display gone.  Nothing else connects to
# the server meanwhile: the wait is seen in /proc.
#
# Usage: xvfb_starts.sh NISARU [STARTS]
# Exits 77 (skipped) when Xvfb is missing or /proc does not show the wait.
set -eu

if [ "${1:-}" != --inner ]; then
    exec sh "$(dirname "$0")/with_xvfb.sh" --resets sh "$0" --inner "$@"
fi
shift
nisaru=$1 starts=${2:-45}

work=$(mktemp -d)
# No settings file of the user's.
export XDG_CONFIG_HOME="$work/config"
export XDG_CONFIG_DIRS="$work/system-config"
pid=
cleanup() {
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/mail.fifo"

k=0
while [ $k -lt "$starts" ]; do
    k=$((k + 1))
    XDG_RUNTIME_DIR=$work NISARU_UI= "$nisaru" "$work/mail.fifo" >"$work/stderr" 2>&1 &
    pid=$!
    tries=0
    until [ "$(cat /proc/$pid/wchan 2>/dev/null)" = wait_for_partner ]; do
        if ! kill -0 "$pid" 2>/dev/null; then
            status=0
            wait "$pid" || status=$?
            echo "xvfb_starts: start $k ended with exit code $status before it opened the mail:" >&2
            cat "$work/stderr" >&2
            exit 1
        fi
        if [ $tries -ge 6000 ]; then
            echo "xvfb_starts: skipped, /proc/PID/wchan does not show the wait here"
            exit 77
        fi
        sleep 0.01
        tries=$((tries + 1))
    done
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    pid=
    if [ "$status" -ne 1 ] || grep -q "could not connect" "$work/stderr"; then
        echo "xvfb_starts: start $k ended with exit code $status:" >&2
        cat "$work/stderr" >&2
        exit 1
    fi
done
echo "xvfb_starts: $starts starts, none aborted"
