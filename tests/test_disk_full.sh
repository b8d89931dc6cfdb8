#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# A real full disk: a 1 MiB tmpfs receives the log of a mail whose log is
# larger.  nisaru-convert and nisaru on its terminal backend must end with
# exit code 1 and the write error, never the success text; the log must be
# a head of the complete log, and an appended-to log must keep its old
# bytes.  Mounting needs root: otherwise the test is skipped (exit 77).
#
# Usage: test_disk_full.sh NISARU-CONVERT NISARU NISARU-MAILGEN
set -u
convert=$1
nisaru=$2
mailgen=$3
. "$(dirname "$0")/texts.sh"
file=$(program_text kFile) && cannot_write=$(program_text kCannotWrite) && success=$(program_text kSuccess) || exit 1

if [ "$(id -u)" != 0 ]; then
    echo "skipped: mounting the small tmpfs needs root"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/nisaru-diskfull-XXXXXX") || exit 1
disk=$work/disk
mkdir "$disk"
if ! mount -t tmpfs -o size=1m nisaru-test "$disk" 2>"$work/mount.err"; then
    echo "skipped: cannot mount a tmpfs here: $(cat "$work/mount.err")"
    rm -rf "$work"
    exit 77
fi
trap 'umount "$disk"; rm -rf "$work"' EXIT

export LANG=C.UTF-8
# No settings file of the user's.
export XDG_CONFIG_HOME="$work/config"
export XDG_CONFIG_DIRS="$work/system-config"
unset LC_ALL LANGUAGE DISPLAY WAYLAND_DISPLAY
failures=0
fail() {
    echo "FAIL: $case: $*"
    failures=$((failures + 1))
}

# A mail whose log (about 1.6 MB of text) does not fit, and that log whole.
"$mailgen" --kind text --size 4M --seed 7 "$work/mail" >/dev/null || exit 1
"$convert" --quiet "$work/mail" "$work/full.log" || exit 1
[ "$(stat -c %s "$work/full.log")" -gt 1100000 ] || { echo "the mail's log is too small for the disk"; exit 1; }
# Old lines of an appended-to log: no end-of-file mark, so they stay whole.
yes "an old line of the log" | head -c 300000 >"$work/old"

# expect_head LOG OLD: LOG is OLD followed by a head of the full log.
expect_head() {
    size=$(stat -c %s "$1")
    oldsize=$(stat -c %s "$2")
    [ "$size" -gt "$oldsize" ] || fail "nothing was converted into the log ($size bytes)"
    cmp -s -n "$oldsize" "$1" "$2" || fail "the old bytes of the log changed"
    tail -c +"$((oldsize + 1))" "$1" >"$work/new"
    newsize=$((size - oldsize))
    [ "$newsize" -lt "$(stat -c %s "$work/full.log")" ] || fail "the whole log fitted on the full disk"
    cmp -s -n "$newsize" "$work/new" "$work/full.log" || fail "the log is no head of the full log: $(cmp "$work/new" "$work/full.log")"
}

# expect_error STATUS OUTPUT LOG: exit code 1, the write error, no success.
expect_error() {
    [ "$1" != 124 ] || fail "the run did not end within a minute"
    [ "$1" = 1 ] || fail "exit code $1, not 1"
    grep -qF "$file$3$cannot_write" "$2" || fail "no write error in: $(cat "$2")"
    grep -q "(write: No space left on device)" "$2" || fail "no reason in: $(cat "$2")"
    if grep -qF "$success" "$2"; then fail "the success text was shown"; fi
}

: >"$work/empty"
for program in convert nisaru; do
    for log in new appended; do
        case="$program, $log log"
        rm -f "$disk/log"
        old=$work/empty
        if [ $log = appended ]; then
            cp "$work/old" "$disk/log"
            old=$work/old
        fi
        if [ $program = convert ]; then
            option=
            [ $log = appended ] && option=--append
            timeout 60 "$convert" $option "$work/mail" "$disk/log" >"$work/out" 2>&1
            status=$?
        else
            answers="$disk/log"
            [ $log = appended ] && answers="$answers
y"
            printf '%s\n' "$answers" | NISARU_UI=console timeout 60 "$nisaru" "$work/mail" >"$work/out" 2>&1
            status=$?
        fi
        expect_error "$status" "$work/out" "$disk/log"
        expect_head "$disk/log" "$old"
        echo "ok: $case: exit $status, log $(stat -c %s "$disk/log") bytes"
    done
done

[ "$failures" = 0 ] || exit 1
echo "all runs on the full disk failed as they should"
