#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks the layout of the sources, then builds and runs every test: once
# in the Release build, the packages once more as they are handed out, the
# tests once more with AddressSanitizer and UndefinedBehaviorSanitizer;
# then the tests that run two threads with ThreadSanitizer, and the fuzz
# targets for a short while.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh test
jobs=$(nproc)

# The sources as .clang-format lays them out (the source folders only:
# the build trees hold generated files).
find bench engine platform resources shell tests tools \( -name '*.cpp' -o -name '*.h' \) \
  -exec clang-format --dry-run --Werror {} +

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DNISARU_REQUIRE_TESTS=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The packages as README.md builds them to hand out: Debian's flags, all
# hardening on, and SOURCE_DATE_EPOCH; the package test then allows no
# hardening tag of lintian.
cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DNISARU_DEBIAN_FLAGS=ON -DBUILD_TESTING=OFF
cmake --build build-deb -j "$jobs"
sh tests/test_package.sh build-deb . "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-deb/CMakeCache.txt)"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNISARU_SANITIZE=address,undefined -DNISARU_REQUIRE_TESTS=ON
cmake --build build-asan -j "$jobs"
# The "slow" tests measure memory and run out of it on purpose, which the
# sanitizers' own allocator turns into a report of its own: Release only.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE slow

# ThreadSanitizer on the tests that run threads side by side: the worker's
# own (its pool of threads converting pieces, and its runs beside the main
# thread), the decode mode's on that pool, the queue, both programs from
# start to end (batch, terminal, the window flow offscreen; many files at
# once), aborts and whole runs.  tests/tsan.supp says what of Qt, GLib and
# GMime is left out, and why.  The tests run without address randomisation
# where the system allows it: under that of newer kernels older
# ThreadSanitizers cannot place their shadow memory.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNISARU_SANITIZE=thread -DNISARU_REQUIRE_TESTS=ON
cmake --build build-tsan -j "$jobs"
norandom=""
if setarch -R true 2>/dev/null; then norandom="setarch -R"; fi
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1" \
  $norandom ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
  -R '^(Worker[A-Za-z]*|Decode[A-Za-z]*|Queue|Cli|Mailboxes|Console|Gui|ProgressWindow|Backends|WholeRuns|ExitList|Pipes|StandardDescriptors|Interfaces|ConvertSignals)[./]'

# The fuzz targets, 45 seconds each (tools/fuzz.sh SECONDS for longer).
tools/fuzz.sh
