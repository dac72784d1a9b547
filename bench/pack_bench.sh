#!/bin/sh
# Times packing a generated tree with PkgBuildTar (kolv_pack_bench) against GNU tar piped into
# gzip -6 doing the same job, and prints the time ratio and the peak resident memory of each.
#
# Usage: bench/pack_bench.sh [size in MB, default 200]
# Environment: KOLV_BUILD_DIR (default: build beside this script), REPEAT (runs per tool, best
# time kept; default 3), BENCH_TMP (where the tree is made; default TMPDIR or /tmp).
set -eu

size_mb=${1:-200}
here=$(cd "$(dirname "$0")" && pwd)
build=${KOLV_BUILD_DIR:-$here/../build}
driver=$build/bench/kolv_pack_bench
repeat=${REPEAT:-3}
time_cmd=/usr/bin/time

[ -x "$driver" ] || { echo "missing $driver: build the project first (make -C build kolv_pack_bench)" >&2; exit 1; }
[ -x "$time_cmd" ] || { echo "missing $time_cmd (GNU time)" >&2; exit 1; }

work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/kolv-pack-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
tree=$work/tree

# Half text that compresses well, half random bytes that do not, in 16 directories per kind and
# files of 16 to 76 KiB: several thousand files for the default size.
generate() {
  half=$((size_mb * 1024 * 1024 / 2))
  per_dir=$((half / 16))
  for i in 00 01 02 03 04 05 06 07 08 09 10 11 12 13 14 15; do
    kib=$((16 + (${i#0} * 4)))
    mkdir -p "$tree/text/d$i" "$tree/data/d$i"
    awk -v seed="$i" -v bytes="$per_dir" 'BEGIN {
      srand(seed)
      n = split("package build install archive tree file entry header record stream deflate block " \
                "name mode time owner group link target content size order sort byte path root " \
                "the of and to in is that for it with as on be by this are from or at", words, " ")
      written = 0
      while (written < bytes) {
        line = ""
        for (k = 0; k < 10; k++) line = line words[int(rand() * n) + 1] " "
        line = line int(rand() * 100000)
        print line
        written += length(line) + 1
      }
    }' | head -c "$per_dir" | split -b "${kib}k" -a 4 -d - "$tree/text/d$i/t"
    head -c "$per_dir" /dev/urandom | split -b "${kib}k" -a 4 -d - "$tree/data/d$i/r"
  done
}

# Runs "$@" $repeat times under GNU time; prints the best elapsed seconds and the largest peak RSS.
measure() {
  best=""
  peak=0
  run=0
  while [ "$run" -lt "$repeat" ]; do
    "$time_cmd" -f "%e %M" -o "$work/time" "$@"
    read -r secs kib <"$work/time"
    best=$(awk -v a="$best" -v b="$secs" 'BEGIN { print (a == "" || b < a) ? b : a }')
    [ "$kib" -gt "$peak" ] && peak=$kib
    run=$((run + 1))
  done
  echo "$best $peak"
}

echo "generating ${size_mb} MB tree in $tree"
generate
files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
find "$tree" -type f -exec cat {} + >/dev/null  # warm the page cache so neither side pays for the first read

mkdir -p "$work/out"
set -- $(measure "$driver" "$tree" "$work/out" pkg.kolv.tar.gz)
kolv_s=$1 kolv_kib=$2
set -- $(measure sh -c 'cd "$1" && tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -cf - . |
  gzip -6 -n >"$2"' sh "$tree" "$work/ref.tar.gz")
ref_s=$1 ref_kib=$2

kolv_size=$(stat -c %s "$work/out/pkg.kolv.tar.gz")
ref_size=$(stat -c %s "$work/ref.tar.gz")
echo "tree:          $files files, $bytes bytes"
echo "kolv:          ${kolv_s} s, peak RSS ${kolv_kib} KiB, archive $kolv_size bytes"
echo "tar | gzip -6: ${ref_s} s, peak RSS ${ref_kib} KiB (largest process of the pipeline), archive $ref_size bytes"
awk -v a="$kolv_s" -v b="$ref_s" 'BEGIN { if (b > 0) printf "time ratio kolv / tar|gzip: %.2f\n", a / b }'
