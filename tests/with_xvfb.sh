#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a command on a private Xvfb (1024 x 768, no window manager) whose
# display number the server picks itself, so that runs side by side never
# share a display or take one over; the server ends with the command, whose
# exit code this script returns.  XVFB_PID tells the command the server's
# process, for a test of a display that goes away.
#
# A bare X server resets itself whenever its last client leaves, and a
# client that connects during the reset fails.  A desktop's server always
# has clients, but a test's helpers (xdotool) come and go while the program
# starts: the server runs with -noreset unless --resets asks for the bare
# server's behaviour.
#
# Usage: with_xvfb.sh [--resets] [--needs "TOOL..."] COMMAND [ARGS...]
# Exits 77 (skipped) when Xvfb or one of the tools is missing.
set -eu

reset=-noreset
if [ "${1:-}" = --resets ]; then
    reset=
    shift
fi
needs=
if [ "${1:-}" = --needs ]; then
    needs=$2
    shift 2
fi
for tool in Xvfb $needs; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "with_xvfb: skipped, $tool is not installed"
        exit 77
    fi
done

dir=$(mktemp -d)
server=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null || true  # gone already when a test killed it
    rm -rf "$dir"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp $reset 3>"$dir/display" 2>"$dir/log" &
server=$!
tries=0
until [ -s "$dir/display" ]; do
    if ! kill -0 "$server" 2>/dev/null || [ $tries -ge 500 ]; then
        echo "with_xvfb: Xvfb did not start:" >&2
        cat "$dir/log" >&2
        exit 1
    fi
    sleep 0.01
    tries=$((tries + 1))
done

status=0
XVFB_PID=$server DISPLAY=:$(cat "$dir/display") "$@" || status=$?
exit $status
