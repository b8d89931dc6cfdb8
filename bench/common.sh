# SPDX-License-Identifier: GPL-3.0-or-later
# What the benchmark scripts share, sourced by them (bash): the options
# they all take, the usage lines of the ones that mean the same in each, and
# the mail files they time, made by nisaru-mailgen.
#
# A script sources this file, sets runs (its default count of runs), defines
# usage (which calls print_usage) and, for options of its own, own_option,
# then calls parse_options "$@".

# shellcheck shell=bash disable=SC2034  # what this sets, the scripts read

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
data=""
size=200M

# own_option OPTION NEXT: takes an option of the script's own and returns
# 0, or takes it and NEXT, its value, and returns 2, or returns 1; a script
# with such options defines its own after sourcing this.
own_option() { return 1; }

# parse_options ARGS...: sets runs, size, build and data (by default
# bench-data in the build directory) from the options, the others through
# own_option; --help prints the usage and exits 0, an unknown option prints
# it on standard error and exits 1.
parse_options() {
  while [ $# -gt 0 ]; do
    case "$1" in
      --runs) runs=${2:?--runs needs a value}; shift ;;
      --size) size=${2:?--size needs a value}; shift ;;
      --build) build=${2:?--build needs a value}; shift ;;
      --data) data=${2:?--data needs a value}; shift ;;
      --help) usage; exit 0 ;;
      *)
        taken=0
        own_option "$1" "${2-}" || taken=$?
        case $taken in
          0) ;;
          2) shift ;;
          *) usage >&2; exit 1 ;;
        esac ;;
    esac
    shift
  done
  data=${data:-$build/bench-data}
}

# print_usage [OWN_SYNOPSIS] < OWN_LINES: the usage text, the script's own
# options first in the synopsis, and the lines it reads (those of its own
# options, --runs and --size, whose defaults and meaning are its own) before
# those of --build and --data.
print_usage() {
  echo "Usage: bench/${0##*/} ${1:+$1 }[--runs N] [--size SIZE] [--build DIR] [--data DIR]"
  cat
  cat <<'EOF'
  --build DIR   build directory (default build-bench in the repository)
  --data DIR    where the generated mail files stay (default DIR/bench-data of
                the build directory); they are reused while the generator is
                older than they are
EOF
}

# generate_mail NAME KIND SIZE: prints the path of the mail file NAME in
# the data directory, made with the seed 1 when it is missing, empty or
# older than the generator.  The path is all it prints on standard output,
# for $(...); there set -e does not act, so each step's failure is returned.
generate_mail() {
  local mailgen="$build/tools/nisaru-mailgen" file="$data/$1"
  mkdir -p "$data" || return
  if [ ! -s "$file" ] || [ "$mailgen" -nt "$file" ]; then
    echo "== generating $file ($2, $3)" >&2
    "$mailgen" --seed 1 --kind "$2" --size "$3" "$file.part" >&2 || return
    mv "$file.part" "$file" || return
  fi
  echo "$file"
}

# For the memory scripts, whose target is at most 256 MiB for every run:
# memory_setup checks for GNU time (Debian package time), which measures,
# builds nisaru-convert (convert) and makes the data directory; peak LABEL
# COMMAND... prints the peak resident memory of COMMAND (its standard input
# that of peak) against the target, and clears met where it is missed.
memory_setup() {
  gnu_time=/usr/bin/time
  [ -x "$gnu_time" ] || { echo "GNU time is missing (Debian package time)" >&2; exit 1; }
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNISARU_BENCH=ON > /dev/null
  cmake --build "$build" -j "$(nproc)" --target nisaru-convert > /dev/null
  convert="$build/nisaru-convert"
  mkdir -p "$data"
}
met=1
# peak_kib COMMAND...: the peak resident memory of COMMAND in KiB; when it
# fails, what it and GNU time said goes to standard error.
peak_kib() {
  local said status
  said=$("$gnu_time" -f %M "$@" 2>&1 > /dev/null) || { status=$?; echo "$said" >&2; return $status; }
  echo "${said##*$'\n'}"
}
peak() {
  local label=$1 kib
  shift
  kib=$(peak_kib "$@") || exit 1
  if [ "$kib" -le 262144 ]; then echo "target met: $label: $kib KiB"; else echo "target missed: $label: $kib KiB"; met=0; fi
}
