#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages that building and running need (and, with
# "test" or "bench", those of the tests or benchmarks), only when missing.
# Runs apt-get as root, through sudo otherwise.
set -eu

run="cmake make g++ pkg-config dpkg-dev qt6-base-dev libxcb1-dev libreadline-dev libfontconfig-dev libgmime-3.0-dev libxml2-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev gettext fonts-noto-cjk qt6-translations-l10n"
test="libgtest-dev clang-format locales libc-l10n python3 xvfb xauth xdotool imagemagick x11-utils clang libclang-rt-14-dev lintian desktop-file-utils bash-completion appstream"
bench="libbenchmark-dev nkf manpages-ja time inotify-tools"

packages="$run"
for extra in "$@"; do
  case "$extra" in
    test) packages="$packages $test" ;;
    bench) packages="$packages $test $bench" ;;
    *) echo "usage: $0 [test] [bench]" >&2; exit 2 ;;
  esac
done

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
echo "Installing:$missing"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
