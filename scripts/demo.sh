#!/usr/bin/env bash
# The main job end to end on the bundled example: builds kolv (showing the build's progress), checks
# and builds the hello package, checks the package file, creates a repository, adds the package,
# generates a signing key, signs the repository, verifies it and lists it. Everything lands in ./demo,
# which is made afresh on each run.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== build kolv"
./scripts/build.sh

demo=$PWD/demo
rm -rf "$demo"
mkdir -p "$demo"
export KOLV_CONFIG_DIR="$demo/etc"   # no system configuration: the defaults apply
builder=$PWD/build/src/kolv-builder
repo=$PWD/build/src/kolv-repo

echo "== check the example's recipe"
"$builder" check examples/hello

echo "== build the example package"
"$builder" build examples/hello --output "$demo/out"

echo "== check the package file as the repository will"
"$builder" check --package "$demo"/out/hello-*.kolv.tar.gz

echo "== create the repository"
"$repo" create-repo "$demo/repo"

echo "== add the package"
"$repo" add-to-repo "$demo/repo" "$demo"/out/hello-*.kolv.tar.gz

echo "== generate a signing key"
"$repo" generate-key "$demo/keys/demo.key"

echo "== sign the repository"
"$repo" sign-repo "$demo/repo" "$demo/keys/demo.key"

echo "== verify it as a client would"
"$repo" verify "$demo/repo" --key "$demo/keys/demo.key.pub"

echo "== list what it holds"
"$repo" list "$demo/repo"

echo
echo "Package:    $(ls "$demo"/repo/packages/*)"
echo "Index:      $demo/repo/repo.db"
echo "Signature:"
sed 's/^/  /' "$demo/repo/repo.db.sig"
