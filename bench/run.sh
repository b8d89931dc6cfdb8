#!/bin/bash
# Speed and memory of nisaru-convert.
#
# Generates (or reuses) two mail files, one heavy with attachments and one
# heavy with text, warms them into the page cache and times, best of three
# runs each: nisaru-convert writing a file beside the mail file and writing
# /dev/null, `nkf -s`, `iconv -f ISO-2022-JP -t CP932`, and linecount (a
# memchr line count of the file read in 1 MiB blocks: the speed limit of any
# line-by-line reader).  Then the peak resident memory of nisaru-convert on a
# 20 MiB file and, with --big, on a 2 GiB one: it must not grow with the file.
#
# Target: nisaru-convert (to /dev/null) at least half the linecount rate on
# both files.  Exit status 0 when it is met, 2 when not, 1 on failure.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bench/run.sh [--big] [--runs N] [--size SIZE] [--build DIR] [--data DIR]
  --big         also measure the memory on a 2 GiB mail file
  --runs N      time each command N times and keep the best (default 3)
  --size SIZE   size of the two timed mail files (default 200M; K, M, G suffixes)
  --build DIR   build directory (default build-bench in the repository)
  --data DIR    where the generated mail files stay (default DIR/bench-data of
                the build directory); they are reused while the generator is
                older than they are
EOF
}

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
data=""
size=200M
big=0
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --big) big=1 ;;
    --runs) runs=${2:?--runs needs a value}; shift ;;
    --size) size=${2:?--size needs a value}; shift ;;
    --build) build=${2:?--build needs a value}; shift ;;
    --data) data=${2:?--data needs a value}; shift ;;
    --help) usage; exit 0 ;;
    *) usage >&2; exit 1 ;;
  esac
  shift
done
data=${data:-$build/bench-data}

echo "== building (Release) in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNISARU_BENCH=ON > /dev/null
cmake --build "$build" -j "$(nproc)" --target nisaru-convert nisaru-mailgen linecount > /dev/null
convert="$build/nisaru-convert"
mailgen="$build/tools/nisaru-mailgen"
linecount="$build/bench/linecount"
mkdir -p "$data"

notes=()
have_nkf=1
command -v nkf > /dev/null || { have_nkf=0; notes+=("nkf is missing (Debian package nkf): its row is left out"); }
gnu_time=/usr/bin/time
[ -x "$gnu_time" ] || { gnu_time=""; notes+=("GNU time is missing (Debian package time): no memory figures"); }

# generate NAME KIND SIZE: the mail file's path; made anew when it is missing
# or older than the generator.
generate() {
  local file="$data/$1.mail"
  if [ ! -f "$file" ] || [ "$mailgen" -nt "$file" ]; then
    echo "== generating $file ($2, $3)" >&2
    "$mailgen" --seed 1 --kind "$2" --size "$3" "$file.part"
    mv "$file.part" "$file"
  fi
  echo "$file"
}

# best_time SETUP COMMAND...: the least wall-clock time in seconds of $runs
# runs of COMMAND; SETUP (a shell command, may be empty) runs untimed before
# each run.
best_time() {
  local setup=$1 best="" start end seconds
  shift
  for ((run = 0; run < runs; run++)); do
    [ -n "$setup" ] && eval "$setup"
    start=$EPOCHREALTIME
    "$@"
    end=$EPOCHREALTIME
    seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
    if [ -z "$best" ] || awk -v s="$seconds" -v b="$best" 'BEGIN { exit !(s < b) }'; then best=$seconds; fi
  done
  echo "$best"
}

out="$data/out.log"
nisaru_to_file() { "$convert" --quiet "$1" "$out"; }
nisaru_to_null() { "$convert" --quiet "$1" - > /dev/null; }
run_nkf() { nkf -s < "$1" > /dev/null; }
iconv_flags=()
run_iconv() { iconv "${iconv_flags[@]}" -f ISO-2022-JP -t CP932 "$1" > /dev/null; }
run_linecount() { "$linecount" "$1" > /dev/null; }

files=("$(generate attachments-$size attachments "$size")" "$(generate text-$size text "$size")")
labels=(attachments text)

for f in "${files[@]}"; do
  if ! iconv -f ISO-2022-JP -t CP932 "$f" > /dev/null 2>&1; then
    iconv_flags=(-c)
    notes+=("iconv stops at a byte it cannot convert in $(basename "$f"): it runs with -c (such bytes left out)")
    break
  fi
done

rows=("linecount (limit)" "nisaru-convert > file" "nisaru-convert > /dev/null" "iconv -f ISO-2022-JP -t CP932${iconv_flags:+ -c}")
commands=(run_linecount nisaru_to_file nisaru_to_null run_iconv)
setups=("" "rm -f '$out'" "" "")
if [ $have_nkf = 1 ]; then rows+=("nkf -s"); commands+=(run_nkf); setups+=(""); fi

declare -A rate
bytes=()
for i in "${!files[@]}"; do
  f=${files[$i]}
  bytes[$i]=$(stat -c %s "$f")
  echo "== timing ${labels[$i]}: $f (${bytes[$i]} bytes, best of $runs)" >&2
  cat "$f" > /dev/null  # into the page cache
  for r in "${!rows[@]}"; do
    seconds=$(best_time "${setups[$r]}" "${commands[$r]}" "$f")
    rate[$r,$i]=$(awk -v b="${bytes[$i]}" -v s="$seconds" 'BEGIN { printf "%.1f", b / 1e6 / s }')
  done
done
rm -f "$out"

echo
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//') ($(nproc) threads)"
printf '%-38s %14s %14s\n' "MB/s (1 MB = 10^6 bytes)" "${labels[0]}" "${labels[1]}"
printf '%-38s %14s %14s\n' "file size, MB" "$(awk -v b="${bytes[0]}" 'BEGIN { printf "%.1f", b / 1e6 }')" \
  "$(awk -v b="${bytes[1]}" 'BEGIN { printf "%.1f", b / 1e6 }')"
for r in "${!rows[@]}"; do printf '%-38s %14s %14s\n' "${rows[$r]}" "${rate[$r,0]}" "${rate[$r,1]}"; done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%-38s %14s %14s\n' "nisaru (/dev/null) / linecount" "$(ratio "${rate[2,0]}" "${rate[0,0]}")" "$(ratio "${rate[2,1]}" "${rate[0,1]}")"
printf '%-38s %14s %14s\n' "nisaru (file) / linecount" "$(ratio "${rate[1,0]}" "${rate[0,0]}")" "$(ratio "${rate[1,1]}" "${rate[0,1]}")"
printf '%-38s %14s %14s\n' "nisaru (/dev/null) / iconv" "$(ratio "${rate[2,0]}" "${rate[3,0]}")" "$(ratio "${rate[2,1]}" "${rate[3,1]}")"
if [ $have_nkf = 1 ]; then
  printf '%-38s %14s %14s\n' "nisaru (/dev/null) / nkf" "$(ratio "${rate[2,0]}" "${rate[4,0]}")" "$(ratio "${rate[2,1]}" "${rate[4,1]}")"
fi

if [ -n "$gnu_time" ]; then
  echo
  memory_files=("$(generate mixed-20M mixed 20M)")
  [ $big = 1 ] && memory_files+=("$(generate mixed-2G mixed 2G)")
  printf '%-38s %14s\n' "peak resident memory" "KiB"
  for f in "${memory_files[@]}"; do
    kib=$("$gnu_time" -f %M "$convert" --quiet "$f" - 2>&1 > /dev/null)
    printf '%-38s %14s\n' "nisaru-convert, $(basename "$f")" "$kib"
  done
fi

for n in "${notes[@]}"; do echo "note: $n"; done

met=1
for i in 0 1; do
  awk -v n="${rate[2,$i]}" -v l="${rate[0,$i]}" 'BEGIN { exit !(n >= l / 2) }' || met=0
done
echo
if [ $met = 1 ]; then
  echo "target met: nisaru-convert reaches half the linecount rate on both files"
else
  echo "target missed: nisaru-convert below half the linecount rate"
  exit 2
fi
