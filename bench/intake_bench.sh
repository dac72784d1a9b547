#!/bin/sh
# Times `kolv-repo add-to-repo` of a generated package against the same work done by standard tools:
# tar -xzf, the reproducible tar | gzip -6 -n, and sha256sum. Prints the time ratio and the peak
# resident memory of each side.
#
# Usage: bench/intake_bench.sh [size in MB, default 200]
# Environment: KOLV_BUILD_DIR (default: build beside this script), REPEAT (runs per tool, best time
# kept; default 3), BENCH_TMP (where the tree is made; default TMPDIR or /tmp).
set -eu

size_mb=${1:-200}
here=$(cd "$(dirname "$0")" && pwd)
build=${KOLV_BUILD_DIR:-$here/../build}
driver=$build/bench/kolv_pack_bench
repo=$build/src/kolv-repo
repeat=${REPEAT:-3}
time_cmd=/usr/bin/time

for program in "$driver" "$repo" "$time_cmd"; do
  [ -x "$program" ] || { echo "missing $program: build the project first" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/kolv-intake-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
tree=$work/tree

. "$here/lib.sh"

echo "generating ${size_mb} MB package in $work"
generate
printf "[package]\nname = 'bench'\nversion = '1'\nsubversion = '1'\narch = 'x86_64'\n" >"$tree/KOLVPACKAGE.toml"
"$driver" "$tree" "$work" bench.kolv.tar.gz
package=$work/bench.kolv.tar.gz
rm -rf "$tree"

# Each kolv run adds into a fresh repository, so no run finds the package already there.
mkdir -p "$work/etc" "$work/tmp"
cat >"$work/add.sh" <<SCRIPT
rm -rf "$work/repo" && mkdir -p "$work/repo"
KOLV_CONFIG_DIR="$work/etc" TMPDIR="$work/tmp" "$repo" add-to-repo "$work/repo" "$package" >/dev/null 2>&1
SCRIPT
cat >"$work/reference.sh" <<SCRIPT
set -e
rm -rf "$work/ref"
mkdir -p "$work/ref/x"
tar -xzf "$package" -C "$work/ref/x"
cd "$work/ref/x"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -cf - . | gzip -6 -n >"$work/ref/out.tar.gz"
sha256sum "$work/ref/out.tar.gz" >/dev/null
SCRIPT
set -- $(measure sh "$work/add.sh")
kolv_s=$1 kolv_kib=$2
set -- $(measure sh "$work/reference.sh")
ref_s=$1 ref_kib=$2

echo "package:        $(stat -c %s "$package") bytes"
echo "kolv add:       ${kolv_s} s, peak RSS ${kolv_kib} KiB"
echo "tar/gzip/sha:   ${ref_s} s, peak RSS ${ref_kib} KiB (largest process)"
awk -v a="$kolv_s" -v b="$ref_s" 'BEGIN { if (b > 0) printf "time ratio kolv / standard tools: %.2f\n", a / b }'
