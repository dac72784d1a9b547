#!/usr/bin/env bash
# Writes the seed inputs of the recipe fuzz target into fuzz/corpus/recipe: the example package's
# recipe, recipes using every part of a recipe the builder reads (package fields as text, numbers and
# lists, run-time and build-time dependencies, names with dots, the four script keys), recipes whose
# manifest would be larger or deeper than the repository reads, nesting past the store's bound, and a
# few that are not valid TOML. The outputs are checked in; run again only to change the seeds.
set -euo pipefail
cd "$(dirname "$0")"
out=$PWD/corpus/recipe
mkdir -p "$out"

rep() {
  local i out=
  for ((i = 0; i < $2; i++)); do out+=$1; done
  printf '%s' "$out"
}

cp ../examples/hello/KOLVBUILD.toml "$out/hello.toml"

cat > "$out/fields.toml" << 'EOF'
[PACKAGE]
Name = "multi word name"
version = 2.50
subversion = 3
description = """two
lines with 'quotes' and \u00e9"""
authors = "  Ann\tBob\nCy  "
packagers = [1, 2.5, true, 1979-05-27, ["nested"], {x = 1}]

[Dependencies]
"lib.dotted" = ">=1"
zlib = { min = "1.3" }
glibc = [">=2.35", "<3"]
Build = "not build-time: keys are lower-cased first"

[dependencies.build]
gcc = ">=12"

[source]
script = ""

[build]
script = "../escape.sh"
EOF

cat > "$out/scripts-as-other-types.toml" << 'EOF'
source = "not a table"
prepare = { script = 1 }
[install]
script = ["a", "b"]
EOF

cat > "$out/arrays-of-tables.toml" << 'EOF'
[package]
name = "aot"
[[dependencies.alt]]
name = "a"
[[dependencies.alt]]
name = "b"
[dependencies.alt.inner]
x = 1
EOF

# The manifest lists each word of a text as a quoted item: 2000 words here, enough for the fuzzer
# to find the size bound by repeating them.
printf '[package]\nname = "words"\nauthors = "%s"\n' "$(rep 'a ' 2000)" > "$out/many-authors.toml"

# Each header steps into the last table of the array above it: the tree, and so the manifest, which
# writes arrays of tables inline, is twice as deep as the recipe's headers. 60 levels give a manifest
# of 121, 64 levels one of 129, which the builder refuses.
for levels in 60 64; do
  path=dependencies
  for ((i = 0; i < levels; i++)); do
    path+=.x
    printf '[[%s]]\n' "$path"
  done > "$out/arrays-of-tables-chain-$levels.toml"
done

printf '[package]\nname = "deep"\n%s = 1\n' "a$(rep .a 1999)" > "$out/deep-dotted.toml"
printf '[a%s]\n' "$(rep .a 1999)" > "$out/deep-header.toml"
printf '[package]\nname = "deep"\n[dependencies]\nx = %s1%s\n' "$(rep '{a=' 1999)" "$(rep '}' 1999)" \
  > "$out/deep-inline.toml"
printf '[dependencies]\na%s = 1\n' "$(rep .a 126)" > "$out/limit-dotted.toml"

cat > "$out/empty.toml" < /dev/null
printf '[package]\nname = "a"\nname = "b"\n' > "$out/bad-duplicate.toml"
printf '[source]\nscript = "unterminated\n' > "$out/bad-unterminated.toml"
