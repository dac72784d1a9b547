#!/bin/sh
# Shared by the benchmarks: the generated tree and the timing helper. Sourced, not run.

# Writes a tree of about $size_mb MB to $tree: half text that compresses well, half random bytes that
# do not, in 16 directories per kind and files of 16 to 76 KiB (several thousand files for 200 MB).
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

# Runs "$@" $repeat times under GNU time ($time_cmd), with $work for scratch; prints the best elapsed seconds and the largest peak RSS.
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

