#!/usr/bin/env bash
# Runs clang-tidy-19 with the root .clang-tidy over every source file below the given directories
# (default: src) against a build's compilation database, one file per job on every core. Prints each
# finding once and exits non-zero if there is any. Only clang-tidy's checks run: formatting is not checked.
# Usage: scripts/lint.sh [-p BUILD_DIR] [DIR...]   (BUILD_DIR defaults to build; configure it first)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
if [ "${1:-}" = "-p" ]; then
  build=$2
  shift 2
fi
[ $# -gt 0 ] || set -- src
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build/compile_commands.json is missing: configure $build first" >&2
  exit 2
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Each file's output goes to its own log so that parallel runs never interleave; a failing run leaves
# a marker beside its log.
export build logs
find "$@" -name '*.cpp' -print0 | sort -z |
  xargs -0 -r -n 1 -P "$(nproc)" bash -c '
    log="$logs/${1//\//_}.log"
    clang-tidy-19 -p "$build" --quiet --warnings-as-errors="*" "$1" >"$log" 2>&1 || touch "$log.failed"
  ' lint

failed=$(find "$logs" -name '*.failed' | wc -l)
if [ "$failed" -eq 0 ]; then
  echo "lint: clean"
  exit 0
fi
# A header's finding is reported by every file that includes it: show the full logs of the failing
# files, then the distinct findings.
for marker in "$logs"/*.failed; do
  cat "${marker%.failed}"
done
echo
echo "lint: findings in $failed file(s):"
cat "$logs"/*.log | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' | sort -u || true
exit 1
