#!/usr/bin/env bash
# Writes the seed inputs of the untar fuzz target into fuzz/corpus/untar: tiny .tar.gz files made by
# GNU tar in each of its formats from a small tree with long names, links, odd modes and one link
# that leads out. The outputs are checked in; run again only to change the seeds.
set -euo pipefail
cd "$(dirname "$0")"
out=$PWD/corpus/untar
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cd "$work"
mkdir -p tree/bin tree/"$(printf 'n%.0s' {1..70})"/"$(printf 'm%.0s' {1..50})" tree/up
printf 'hello\n' > tree/hello.txt
printf '#!/bin/sh\n' > tree/bin/tool && chmod 4755 tree/bin/tool
printf 'deep\n' > tree/"$(printf 'n%.0s' {1..70})"/"$(printf 'm%.0s' {1..50})"/file.txt
ln -s ../hello.txt tree/bin/hello
ln tree/hello.txt tree/bin/hard
ln -s "../$(printf 'n%.0s' {1..70})/$(printf 'm%.0s' {1..50})/file.txt" tree/bin/far
ln -s ../.. tree/up/escape
chmod 0 tree/up

common=(--mtime=@0 --owner=0 --group=0 --numeric-owner --sort=name -C tree)
for format in gnu pax ustar v7; do
  names=(hello.txt bin "$(printf 'n%.0s' {1..70})" up)
  case $format in ustar | v7) names=(hello.txt bin/tool bin/hello bin/hard up) ;; esac
  tar --format=$format "${common[@]}" -cf - "${names[@]}" 2>/dev/null | gzip -n -9 > "$out/$format.tar.gz"
done

# The same stream as two gzip members, split inside a block.
tar --format=pax "${common[@]}" -cf plain.tar hello.txt bin/tool
{ head -c 700 plain.tar | gzip -n; tail -c +701 plain.tar | gzip -n; } > "$out/two-members.tar.gz"
chmod 755 tree/up
