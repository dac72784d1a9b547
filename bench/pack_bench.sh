#!/bin/sh
# Times packing a generated tree with `kolv-builder build` (whose install stage copies the tree into
# place, so the copy is part of its time) and with the archive writer alone (kolv_pack_bench), against
# GNU tar piped into gzip -6 doing the same job, and prints time ratios and peak resident memory.
#
# Usage: bench/pack_bench.sh [size in MB, default 200]
# Environment: KOLV_BUILD_DIR (default: build beside this script), REPEAT (runs per tool, best
# time kept; default 3), BENCH_TMP (where the tree is made; default TMPDIR or /tmp).
set -eu

size_mb=${1:-200}
here=$(cd "$(dirname "$0")" && pwd)
build=${KOLV_BUILD_DIR:-$here/../build}
driver=$build/bench/kolv_pack_bench
builder=$build/src/kolv-builder
repeat=${REPEAT:-3}
time_cmd=/usr/bin/time

for program in "$driver" "$builder"; do
  [ -x "$program" ] || { echo "missing $program: build the project first" >&2; exit 1; }
done
[ -x "$time_cmd" ] || { echo "missing $time_cmd (GNU time)" >&2; exit 1; }

work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/kolv-pack-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
tree=$work/tree

. "$here/lib.sh"

echo "generating ${size_mb} MB tree in $tree"
generate
files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
find "$tree" -type f -exec cat {} + >/dev/null  # warm the page cache so neither side pays for the first read

# A package whose install stage copies the generated tree into place.
mkdir -p "$work/pkg" "$work/out" "$work/etc"
printf "[package]\nname = 'bench'\nversion = '1'\nsubversion = '1'\n[install]\nscript = 'install.sh'\n" \
  >"$work/pkg/KOLVBUILD.toml"
printf '#!/bin/sh\nset -e\ncp -R "%s/." "$KOLV_INSTALL_DIR/"\n' "$tree" >"$work/pkg/install.sh"
chmod 755 "$work/pkg/install.sh"
printf 'KOLV_CONFIG_DIR="%s" "%s" build "%s" -o "%s" -t x86_64 >/dev/null 2>&1\n' \
  "$work/etc" "$builder" "$work/pkg" "$work/out" >"$work/build.sh"
set -- $(measure sh "$work/build.sh")
build_s=$1 build_kib=$2

set -- $(measure "$driver" "$tree" "$work/out" pkg.kolv.tar.gz)
kolv_s=$1 kolv_kib=$2
set -- $(measure sh -c 'cd "$1" && tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -cf - . |
  gzip -6 -n >"$2"' sh "$tree" "$work/ref.tar.gz")
ref_s=$1 ref_kib=$2

kolv_size=$(stat -c %s "$work/out/pkg.kolv.tar.gz")
ref_size=$(stat -c %s "$work/ref.tar.gz")
echo "tree:          $files files, $bytes bytes"
echo "kolv-builder:  ${build_s} s, peak RSS ${build_kib} KiB (build with its install copy)"
echo "archive only:  ${kolv_s} s, peak RSS ${kolv_kib} KiB, archive $kolv_size bytes"
echo "tar | gzip -6: ${ref_s} s, peak RSS ${ref_kib} KiB (largest process of the pipeline), archive $ref_size bytes"
awk -v a="$build_s" -v c="$kolv_s" -v b="$ref_s" 'BEGIN {
  if (b > 0) printf "time ratio kolv-builder / tar|gzip: %.2f, archive writer alone / tar|gzip: %.2f\n", a / b, c / b
}'
