#!/bin/sh
# The benchmark's generated trees. Sourced by run.sh, not run. Text is word salad that compresses
# about as well as source and documentation do; the rest is random bytes that do not compress.

# Prints $2 bytes of text lines; the same seed $1 gives the same text.
text_stream() {
  awk -v seed="$1" -v bytes="$2" 'BEGIN {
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
  }' | head -c "$2"
}

# Writes a tree of about $2 MiB to the directory $1: half text, half random, in 16 directories per
# kind and files of 16 to 76 KiB (about 4,500 files for 200 MiB).
generate_mixed() {
  half=$(($2 * 1024 * 1024 / 2))
  per_dir=$((half / 16))
  for i in 00 01 02 03 04 05 06 07 08 09 10 11 12 13 14 15; do
    kib=$((16 + (${i#0} * 4)))
    mkdir -p "$1/text/d$i" "$1/data/d$i"
    text_stream "$i" "$per_dir" | split -b "${kib}k" -a 4 -d - "$1/text/d$i/t"
    head -c "$per_dir" /dev/urandom | split -b "${kib}k" -a 4 -d - "$1/data/d$i/r"
  done
}

# Writes $2 files of 2 to 6 KiB to the directory $1, 200 to a directory (p00/d00 .. p00/d19,
# p01/d00, ...), directories taking text and random bytes in turn. Each directory's bytes come as
# 256-byte lines that csplit cuts into files of 8 to 24 lines, so one process writes them all.
generate_small() {
  small_root=$1
  small_left=$2
  small_dir=0
  while [ "$small_left" -gt 0 ]; do
    small_count=$((small_left < 200 ? small_left : 200))
    small_path=$(printf '%s/p%02d/d%02d' "$small_root" $((small_dir / 20)) $((small_dir % 20)))
    mkdir -p "$small_path"
    # shellcheck disable=SC2046  # one word per number
    # The first number is the directory's line count, the others the first line of each file after the first.
    set -- $(awk -v seed="$small_dir" -v n="$small_count" 'BEGIN {
      srand(seed)
      line = 1
      for (i = 1; i <= n; i++) {
        line += 8 + int(rand() * 17)
        if (i < n) starts = starts " " line
      }
      print line - 1 starts
    }')
    small_bytes=$(($1 * 255))
    shift
    if [ $((small_dir % 2)) -eq 0 ]; then
      text_stream "$small_dir" "$small_bytes" | tr '\n' ' '
    else
      tr -d '\n' </dev/urandom | head -c "$small_bytes"
    fi | fold -b -w 255 | csplit -s -z -n 3 -f "$small_path/f" - "$@"
    small_left=$((small_left - small_count))
    small_dir=$((small_dir + 1))
  done
}
