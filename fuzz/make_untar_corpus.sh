#!/usr/bin/env bash
# Writes the seed inputs of the untar fuzz target into fuzz/corpus/untar: tiny .tar.gz files made by
# GNU tar in each of its formats from a small tree with long names, links, a setuid file and one link
# that leads out, plus links that later entries pass through, a pax size record, and a few odd
# headers written byte by byte. The outputs are checked in and the same on every run; run again only
# to change the seeds.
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

# Headers no tar writer makes but GNU tar reads in a particular way: a size field of NULs before
# digits, spaces around octal digits, a base-256 size, the signed checksum, a long name that runs on
# into its padding, repeated pax headers and records, v7 entries and directories marked only by a
# trailing "/"; and names that lexical cleaning reads otherwise: "a/.", a hard link to "f/." and
# backslashes.
python3 - "$out" <<'PY'
import gzip, sys

def octal(value, width):
    return b"%0*o\0" % (width - 1, value)

def header(name, kind=b"0", size=0, link=b"", magic=b"ustar\x0000", fields=(), signed=False):
    block = bytearray(512)
    def put(offset, data):
        block[offset:offset + len(data)] = data
    put(0, name); put(100, octal(0o644, 8)); put(108, octal(0, 8)); put(116, octal(0, 8))
    put(124, octal(size, 12)); put(136, octal(0, 12)); put(156, kind); put(157, link); put(257, magic)
    for offset, data in fields:
        put(offset, data)
    block[148:156] = b" " * 8
    total = sum(b - 256 if signed and b > 127 else b for b in block)
    block[148:156] = b"%06o\0 " % total
    return bytes(block)

def padded(data):
    return data + b"\0" * (-len(data) % 512)

def record(key, value):
    body = len(key) + len(value) + 3
    length = body + 1
    while len(str(length)) + body != length:
        length += 1
    return b"%d %s=%s\n" % (length, key, value)

def extension(kind, data):
    return header(b"././@LongLink", kind, len(data)) + padded(data)

end = b"\0" * 1024
seeds = {
    "odd-size-fields": header(b"empty", fields=[(124, b"\0" * 7 + b"0016")])
    + header(b"spaces", size=5, fields=[(124, b"      5 \0\0\0\0")]) + padded(b"hello")
    + header(b"base256", fields=[(124, b"\x80" + b"\0" * 10 + b"\x05")]) + padded(b"world") + end,
    "odd-checksum": header("café.txt".encode(), size=3, signed=True) + padded(b"abc") + end,
    "odd-long-name": header(b"././@LongLink", b"L", 3) + padded(b"abcdefg")
    + header(b"short", size=2) + padded(b"hi") + end,
    "odd-pax": extension(b"x", record(b"path", b"dropped"))
    + extension(b"x", record(b"path", b"a") + record(b"path", b"kept") + record(b"size", b"4"))
    + header(b"f", size=0) + padded(b"data") + end,
    "odd-v7": header(b"v7file", b"\0", 2, magic=b"") + padded(b"hi")
    + header(b"v7dir/", b"\0", magic=b"") + header(b"regdir/") + end,
    "odd-names": header(b"f", size=1) + padded(b"x") + header(b"a/.") + header(b"h", b"1", link=b"f/.")
    + header(b"a\\b") + header(b"l", b"2", link=b"a\\b") + end,
}
for name, data in seeds.items():
    with open("%s/%s.tar.gz" % (sys.argv[1], name), "wb") as f:
        f.write(gzip.compress(data, 9, mtime=0))
PY
