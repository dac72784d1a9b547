#!/usr/bin/env bash
# Writes the seed inputs of the untar fuzz target into fuzz/corpus/untar: tiny .tar.gz files made by
# GNU tar in each of its formats from a small tree with long names, links, a setuid file and one link
# that leads out, plus links that later entries pass through and a pax size record. The outputs are
# checked in and the same on every run; run again only to change the seeds.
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

# Fixed times, owners and pax header names, and no access or change times, so reruns give equal bytes.
common=(--mtime=@0 --owner=0 --group=0 --numeric-owner --sort=name)
pax=(--format=pax --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime)
for format in gnu pax ustar v7; do
  names=(hello.txt bin "$(printf 'n%.0s' {1..70})" up)
  case $format in ustar | v7) names=(hello.txt bin/tool bin/hello bin/hard up) ;; esac
  options=(--format="$format")
  [ "$format" = pax ] && options=("${pax[@]}")
  tar "${options[@]}" "${common[@]}" -C tree -cf - "${names[@]}" | gzip -n -9 > "$out/$format.tar.gz"
done

# The same stream as two gzip members, split inside a block.
tar "${pax[@]}" "${common[@]}" -C tree -cf plain.tar hello.txt bin/tool
{ head -c 700 plain.tar | gzip -n; tail -c +701 plain.tar | gzip -n; } > "$out/two-members.tar.gz"

# Links that later entries go through: a link to a directory, a link whose target runs through it, a
# file written through it and a hard link to a symbolic link.
mkdir -p links/sub
printf 'x' > links/sub/f
ln -s sub links/l1
ln -s l1/f links/l2
ln -P links/l2 links/h
tar --format=gnu "${common[@]}" -C links --no-recursion --transform 's,^sub/f$,l1/g,' \
  -cf - sub l1 l2 h sub/f | gzip -n -9 > "$out/links.tar.gz"

# A pax size record, which overrides the header's size field.
tar "${pax[@]}" --pax-option='size:=6' "${common[@]}" -C tree -cf - hello.txt | gzip -n -9 > "$out/pax-size.tar.gz"
