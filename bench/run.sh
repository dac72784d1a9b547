#!/usr/bin/env bash
# shellcheck disable=SC2016  # the sides' commands are expanded by the shell that runs them
# Times kolv against GNU tar with gzip -6, and with pigz -6, doing the same jobs on the same data, and
# prints one table: packing a mixed tree and a tree of small files with kolv-builder, and taking the
# mixed package into a fresh repository with kolv-repo. The sides of a job take turns within each
# round, so machine noise reaches all of them; each keeps its best time.
#
# Usage: bench/run.sh [size of the mixed tree in MB, default 200]
# Environment: KOLV_BUILD_DIR (default: build beside this script; make it a Release build), REPEAT
# (rounds, default 3), SMALL_FILES (files in the small-file tree, default 200 per MB: 40,000 at 200),
# BENCH_TMP (scratch; default TMPDIR or /tmp), KOLV_JOBS (kolv's workers; pigz gets as many).
set -eu

die() {
  echo "bench: $*" >&2
  exit 1
}
note() { echo "bench: $*" >&2; }
whole() { [[ $1 =~ ^[1-9][0-9]{0,8}$ ]] || die "$2 must be a positive whole number, got '$1'"; }

size_mb=${1:-200}
repeat=${REPEAT:-3}
whole "$size_mb" "the size in MB"
whole "$repeat" REPEAT
small_files=${SMALL_FILES:-$((size_mb * 200))}
whole "$small_files" SMALL_FILES

here=$(cd "$(dirname "$0")" && pwd)
build=${KOLV_BUILD_DIR:-$here/../build}
builder=$build/src/kolv-builder
repo=$build/src/kolv-repo
writer=$build/bench/kolv_pack_bench
time_cmd=/usr/bin/time
for program in "$builder" "$repo"; do
  [ -x "$program" ] || die "missing $program: build kolv first (cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j), or set KOLV_BUILD_DIR"
done
[ -x "$time_cmd" ] || die "missing $time_cmd: install GNU time (Debian package time)"
for tool in gzip pigz tar sha256sum nproc awk csplit fold split find stat; do
  command -v "$tool" >/dev/null || die "missing $tool: install it (Debian packages pigz, gzip, tar, coreutils, findutils, mawk)"
done

cpus=$(nproc)
if [ -n "${KOLV_JOBS:-}" ]; then
  workers=$KOLV_JOBS workers_from=KOLV_JOBS
else
  workers=$cpus workers_from=nproc
fi

work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/kolv-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$work/etc" "$work/tmp"

# shellcheck source=bench/lib.sh
. "$here/lib.sh"

note "generating a ${size_mb} MB mixed tree and ${small_files} small files in $work"
generate_mixed "$work/mixed" "$size_mb"
generate_small "$work/small" "$small_files"

# The reproducible tar stream both pipelines compress, with the options kolv's archives share.
tar_stream() { tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -cf - .; }
export -f tar_stream

# best[key], peak[key]: best seconds and largest peak RSS (KiB) of a side over the rounds.
declare -A best peak

# Runs "$@" under GNU time as side $1 (its output goes to a log shown only on failure). The sync
# first writes back what earlier sides left dirty, so no side pays for another's writes.
timed() {
  local key=$1 secs kib
  shift
  sync
  if ! "$time_cmd" -f "%e %M" -o "$work/time" "$@" >"$work/log" 2>&1; then
    echo "bench: $key failed:" >&2
    cat "$work/log" >&2
    exit 1
  fi
  read -r secs kib <"$work/time"
  if [ -z "${best[$key]:-}" ] || awk -v a="$secs" -v b="${best[$key]}" 'BEGIN { exit !(a < b) }'; then
    best[$key]=$secs
  fi
  if [ "$kib" -gt "${peak[$key]:-0}" ]; then peak[$key]=$kib; fi
}

# Runs the sides of job $1, the rest of the arguments (each a function and its data set, such as
# "pack_kolv mixed"), in $repeat rounds, every other round in reverse order.
rounds() {
  local job=$1 round=0 i
  shift
  local sides=("$@")
  while [ "$round" -lt "$repeat" ]; do
    if [ $((round % 2)) -eq 0 ]; then
      note "$job: round $((round + 1))/$repeat"
      for ((i = 0; i < ${#sides[@]}; i++)); do ${sides[i]}; done
    else
      note "$job: round $((round + 1))/$repeat, sides in reverse order"
      for ((i = ${#sides[@]} - 1; i >= 0; i--)); do ${sides[i]}; done
    fi
    round=$((round + 1))
  done
}

compressor() { if [ "$1" = pigz ]; then echo "pigz -6 -n -p $workers"; else echo "gzip -6 -n"; fi; }

# Pack sides of data set $1: kolv-builder, whose install stage copies the tree; the archive writer
# alone; cp -a then tar | gzip or pigz; one gzip -6 stream over the tree's tar file, for the limit.
pack_kolv() {
  rm -rf "$work/out-$1" "$work/pkg-$1/work"
  timed "pack_kolv $1" env KOLV_CONFIG_DIR="$work/etc" "$builder" build "$work/pkg-$1" -o "$work/out-$1" -t x86_64
}
pack_writer() {
  rm -rf "$work/writer-$1"
  timed "pack_writer $1" "$writer" "$work/$1" "$work/writer-$1" bench.kolv.tar.gz
}
pack_tool() {
  rm -rf "$work/$2-$1" && mkdir "$work/$2-$1"
  timed "pack_$2 $1" bash -o pipefail -c \
    'cp -a "$1" "$2/tree" && cd "$2/tree" && tar_stream | '"$(compressor "$2")"' >"$2/out.tar.gz"' _ "$work/$1" "$work/$2-$1"
}
pack_gzip() { pack_tool "$1" gzip; }
pack_pigz() { pack_tool "$1" pigz; }
pack_zlib() { timed "pack_zlib $1" bash -c 'gzip -6 -n <"$1" >/dev/null' _ "$work/$1.tar"; }

# Intake sides: add-to-repo into a new repository; tar -xzf, tar | gzip or pigz, sha256sum.
package=$work/intake.kolv.tar.gz
intake_kolv() {
  rm -rf "$work/repo" "$work/tmp" && mkdir "$work/tmp"
  KOLV_CONFIG_DIR="$work/etc" "$repo" create-repo "$work/repo" >"$work/log" 2>&1 || {
    cat "$work/log" >&2
    die "create-repo failed"
  }
  timed "intake_kolv" env KOLV_CONFIG_DIR="$work/etc" TMPDIR="$work/tmp" "$repo" add-to-repo "$work/repo" "$package"
}
intake_tool() {
  rm -rf "$work/in-$1" && mkdir -p "$work/in-$1/x"
  timed "intake_$1" bash -o pipefail -c 'tar -xzf "$1" -C "$2/x" && cd "$2/x" && tar_stream | '"$(compressor "$1")"' \
    >"$2/out.tar.gz" && sha256sum "$2/out.tar.gz" >/dev/null' _ "$package" "$work/in-$1"
}
intake_gzip() { intake_tool gzip; }
intake_pigz() { intake_tool pigz; }

declare -A files bytes
for set in mixed small; do
  files[$set]=$(find "$work/$set" -type f | wc -l)
  bytes[$set]=$(find "$work/$set" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }')
  mkdir -p "$work/pkg-$set"
  printf "[package]\nname = 'bench'\nversion = '1'\nsubversion = '1'\n[install]\nscript = 'install.sh'\n" \
    >"$work/pkg-$set/KOLVBUILD.toml"
  printf '#!/bin/sh\nset -e\ncp -R "%s/." "$KOLV_INSTALL_DIR/"\n' "$work/$set" >"$work/pkg-$set/install.sh"
  chmod 755 "$work/pkg-$set/install.sh"
  (cd "$work/$set" && tar_stream) >"$work/$set.tar"
  # Reading everything once puts tree and tar file in the page cache, so no side pays for the disk.
  find "$work/$set" "$work/$set.tar" -type f -exec cat {} + >/dev/null
  sides=("pack_kolv $set")
  [ -x "$writer" ] && sides+=("pack_writer $set")
  rounds "pack $set" "${sides[@]}" "pack_gzip $set" "pack_pigz $set" "pack_zlib $set"
done
[ -x "$writer" ] || note "no $writer: the archive writer's own row is left out"
cp "$work"/out-mixed/*.kolv.tar.gz "$package"
cat "$package" >/dev/null
rounds intake intake_kolv intake_gzip intake_pigz

# The table: seconds, MB/s of uncompressed tree bytes, peak RSS, kolv's time over the side's.
row() { # label key bytes [kolv's key]
  local secs=${best[$2]} ratio=""
  [ -n "${4:-}" ] && ratio=$(awk -v k="${best[$4]}" -v s="$secs" 'BEGIN { if (s > 0) printf "%.2f", k / s }')
  awk -v label="$1" -v s="$secs" -v b="$3" -v kib="${peak[$2]}" -v ratio="$ratio" 'BEGIN {
    printf "  %-38s %8.2f %8s %10.1f %9s\n", label, s, (s > 0 ? sprintf("%.1f", b / 1e6 / s) : "-"), kib / 1024, ratio }'
}
limit_row() { # key bytes
  awk -v s="${best[$1]}" -v b="$2" -v c="$cpus" 'BEGIN {
    printf "  %-38s %8s %8s\n", "limit: one gzip -6 stream x " c " CPUs", "", (s > 0 ? sprintf("%.1f", b / 1e6 / s * c) : "-") }'
}
size_line() { # set
  local kolv gz pz
  kolv=$(stat -c %s "$work"/out-"$1"/*.kolv.tar.gz)
  gz=$(stat -c %s "$work/gzip-$1/out.tar.gz")
  pz=$(stat -c %s "$work/pigz-$1/out.tar.gz")
  awk -v set="$1" -v k="$kolv" -v g="$gz" -v p="$pz" 'function pct(a, b) { d = (a - b) * 100 / b; return d * d < 2.5e-5 ? 0 : d }
  BEGIN {
    printf "package size, %s: %d bytes, %+.2f%% against gzip -6 (%d), %+.2f%% against pigz -6 (%d)\n",
      set, k, pct(k, g), g, pct(k, p), p }'
}

echo "kolv bench: best of $repeat round(s); $cpus CPUs (nproc); kolv workers: $workers ($workers_from); pigz -p $workers"
echo "MB = 10^6 bytes of uncompressed tree; RSS: peak of the largest process; kolv/side: time ratio, < 1 = kolv faster"
printf "  %-38s %8s %8s %10s %9s\n" "job / side" "seconds" "MB/s" "RSS MiB" "kolv/side"
for set in mixed small; do
  echo "pack $set tree: ${files[$set]} files, ${bytes[$set]} bytes"
  row "kolv-builder build (install: cp -R)" "pack_kolv $set" "${bytes[$set]}"
  [ -x "$writer" ] && row "kolv archive writer alone" "pack_writer $set" "${bytes[$set]}"
  limit_row "pack_zlib $set" "${bytes[$set]}"
  row "cp -a; tar | gzip -6 -n" "pack_gzip $set" "${bytes[$set]}" "pack_kolv $set"
  row "cp -a; tar | pigz -6 -n" "pack_pigz $set" "${bytes[$set]}" "pack_kolv $set"
done
echo "intake of the mixed package ($(stat -c %s "$package") bytes) into a fresh repository"
row "kolv-repo add-to-repo" intake_kolv "${bytes[mixed]}"
limit_row "pack_zlib mixed" "${bytes[mixed]}"
row "tar -xzf; tar | gzip -6 -n; sha256sum" intake_gzip "${bytes[mixed]}" intake_kolv
row "tar -xzf; tar | pigz -6 -n; sha256sum" intake_pigz "${bytes[mixed]}" intake_kolv
size_line mixed
size_line small
