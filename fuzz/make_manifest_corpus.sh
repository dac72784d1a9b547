#!/usr/bin/env bash
# Writes the seed inputs of the manifest fuzz target into fuzz/corpus/manifest: package manifests in
# the form the builder writes them, recipes with the tables a build reads, manifests that use more of
# TOML (keys in other cases, quoted keys, escapes, numbers, dates, arrays of tables), a few that
# are not valid TOML, and nesting at and far past the store's bound of 128 levels in each way TOML
# nests. The outputs are checked in; run again only to change the seeds.
set -euo pipefail
cd "$(dirname "$0")"
out=$PWD/corpus/manifest
mkdir -p "$out"

cat > "$out/package.toml" << 'EOF'
[dependencies]
glibc = '>=2.35'
zlib = '>=1.3'

[package]
arch = 'x86_64'
authors = ['First Author', 'Second Author']
description = 'Prints a friendly greeting'
name = 'hello'
packagers = ['First Packager']
subversion = '1'
version = '2.12'
EOF

cat > "$out/recipe.toml" << 'EOF'
[package]
name = "hello"
version = "2.12"
subversion = "1"
description = "Prints a friendly greeting"
authors = "First Author"

[dependencies]
glibc = ">=2.35"

[dependencies.build]
gcc = ">=12"

[source]
script = "download.sh"

[build]
script = "build.sh"
EOF

cat > "$out/mixed-case.toml" << 'EOF'
[Package]
NAME = "Hello"
Version = 2.12
subversion = 1
arch = ["x86_64", "aarch64"]

[package.extra]
X = 1

[DEPENDENCIES]
"lib.dotted" = ">=1"
'single quoted' = '''multi
line'''
glibc = { min = "2.35", max = "3" }
EOF

cat > "$out/values.toml" << 'EOF'
title = "tab\there \"quoted\" \u00e9 \U0001F600 nul\u0000 del\u007f"
path = 'C:\no\escapes'
empty = ""
hex = 0xDEAD_beef
oct = 0o755
bin = 0b1101
big = 9_223_372_036_854_775_807
small = -9223372036854775808
float = 6.626e-34
negzero = -0.0
inf = -inf
nan = nan
odt = 1979-05-27T07:32:00.999999-07:00
ldt = 1979-05-27 07:32:00
ld = 1979-05-27
lt = 00:32:00.5
nested = [[1, 2], ["a", 'b'], [{x = 1}], []]
"" = "empty key"
"a.b" = "dotted in quotes"
a.b = "dotted"

[[products]]
name = "Hammer"

[[products]]

[products.extra]
sku = 738594937
EOF

cat > "$out/empty.toml" < /dev/null

# Not TOML: a key defined twice, an unterminated string, a table header left open, a bare value.
printf '[package]\nname = "a"\nname = "b"\n' > "$out/bad-duplicate.toml"
printf 'name = "hello\n' > "$out/bad-unterminated.toml"
printf '[package\nname = 1\n' > "$out/bad-header.toml"
printf 'hello\n' > "$out/bad-bare.toml"

# Nesting. 2000 levels is far past the bound and still only a few KB; the fuzzer grows them further.
rep() {
  local i out=
  for ((i = 0; i < $2; i++)); do out+=$1; done
  printf '%s' "$out"
}
printf 'a%s = 1\n' "$(rep .a 1999)" > "$out/deep-dotted.toml"
printf '[a%s]\nb = 1\n' "$(rep .a 1999)" > "$out/deep-header.toml"
printf '[[a%s]]\n' "$(rep .a 1998)" > "$out/deep-array-of-tables.toml"
printf 'x = %s1%s\n' "$(rep '{a=' 1999)" "$(rep '}' 1999)" > "$out/deep-inline.toml"
printf 'x = %s%s\n' "$(rep '[' 1999)" "$(rep ']' 1999)" > "$out/deep-arrays.toml"
printf 'x = %s1\n' "$(rep '[{"a.b".c=' 700)" > "$out/deep-mixed-open.toml"
# Exactly at the bound, and one past it.
printf '[package]\nname = "deep"\n[dependencies]\na%s = 1\n' "$(rep .a 126)" > "$out/limit-dotted.toml"
printf '[dependencies]\nx = %s1%s\n' "$(rep '[' 126)" "$(rep ']' 126)" > "$out/limit-arrays.toml"
printf '[dependencies]\nx = %s1%s\n' "$(rep '[' 127)" "$(rep ']' 127)" > "$out/over-limit-arrays.toml"
# Brackets, dots and quotes inside strings and comments count for nothing.
{
  printf '# [%s\n' "$(rep '[' 300)"
  printf 'a = "%s\\"]"\n' "$(rep '[{' 300)"
  printf "b = '%s'\n" "$(rep '.a' 300)"
  printf 'c = """\n[%sa]\n\\"\\"\\" """""\n' "$(rep 'a.' 300)"
  printf "d = '''%s'''''\n" "$(rep '[[' 300)"
  printf '"e.%s" = [ # %s\n  1,\n]\n' "$(rep 'e.' 300)" "$(rep '[' 300)"
} > "$out/shallow-strings.toml"
# Each header steps into the last table of the array above it: the tree is twice as deep as written.
path=dependencies
for ((i = 0; i < 60; i++)); do
  path+=.x
  printf '[[%s]]\nv = %d\n' "$path" "$i"
done > "$out/arrays-of-tables-chain.toml"
