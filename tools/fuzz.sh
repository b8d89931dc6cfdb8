#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each one
# for SECONDS seconds (default 45), all at once, starting from its seeds in
# tests/fuzz/corpus/.  The seeds are copied to a scratch directory first, so
# that what a run finds stays out of the tree.  Fails when a target crashes
# or one of its checks fails; the input that did it is kept in
# build-fuzz/artifacts/ (run it again with: build-fuzz/tests/fuzz/TARGET FILE).
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-45}
case "$seconds" in
  '' | *[!0-9]*) echo "usage: $0 [seconds-per-target]" >&2; exit 2 ;;
esac
targets="fuzz_converters fuzz_worker fuzz_decompress fuzz_decode"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNISARU_FUZZ=ON -DBUILD_TESTING=OFF
cmake --build build-fuzz -j "$(nproc)" --target $targets

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p build-fuzz/artifacts
for target in $targets; do
  cp -R "tests/fuzz/corpus/$target" "$scratch/$target"
  # -timeout: an input that takes this long counts as a hang.
  "build-fuzz/tests/fuzz/$target" -max_total_time="$seconds" -timeout=20 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$target-" "$scratch/$target" >"$scratch/$target.log" 2>&1 &
  echo $! >"$scratch/$target.pid"
done
failed=""
for target in $targets; do
  wait "$(cat "$scratch/$target.pid")" || failed="$failed $target"
done

for target in $targets; do
  echo "== $target"
  case " $failed " in
    # From the first report of a failure: a check's message, a sanitizer's
    # report, or libFuzzer's own (a crash, a hang, memory).
    *" $target "*) sed -n '/^fuzz_[a-z]*, \|ERROR: \|runtime error\|==[0-9]*== /,$p' "$scratch/$target.log" | head -n 80 ;;
    *) grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$scratch/$target.log" || true
       echo "$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$target.log") runs in $seconds s" ;;
  esac
done
if [ -n "$failed" ]; then
  echo "failed:$failed; the input is in build-fuzz/artifacts/" >&2
  exit 1
fi
