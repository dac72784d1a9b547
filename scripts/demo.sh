#!/usr/bin/env bash
# The main job end to end on the bundled example: builds kolv, then creates a demo repository in
# ./demo (removed and made afresh on each run).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh >/dev/null

demo=$PWD/demo
rm -rf "$demo"
mkdir -p "$demo"
export KOLV_CONFIG_DIR="$demo/etc"   # no system configuration: the defaults apply

echo "== create the repository"
build/src/kolv-repo create-repo "$demo/repo"

echo
echo "Repository: $demo/repo"
ls -l "$demo/repo"
