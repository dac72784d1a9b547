#!/usr/bin/env bash
# Writes the seed inputs of the signature fuzz target into fuzz/corpus/signature: signature files
# signed with the openssl command line rather than by kolv (the RFC 8032 test 1 seed), one valid and
# near misses that must be refused. The outputs are checked in and the same on every run.
set -euo pipefail
cd "$(dirname "$0")"
out=$PWD/corpus/signature
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seed=9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60
printf '302e020100300506032b657004220420%s' "$seed" | xxd -r -p > "$work/key.der"
openssl pkey -inform DER -in "$work/key.der" -pubout -outform DER | tail -c 32 > "$work/pub.bin"
id=$(sha256sum < "$work/pub.bin" | cut -c1-16)

# Prints a whole signature file: the marker, then the five payload lines whose values are arguments
# 1 to 5, signed together, then the signature line.
signed() {
  printf 'kolv-signature-v1\nrepo: %s\nfile: %s\nsha256: %s\ncreated: %s\nkeyid: %s\n' "$@" > "$work/payload"
  openssl pkeyutl -sign -inkey "$work/key.der" -keyform DER -rawin -in "$work/payload" -out "$work/sig.bin"
  cat "$work/payload"
  printf 'signature: %s\n' "$(base64 -w0 < "$work/sig.bin")"
}

digest=$(printf 'index' | sha256sum | cut -c1-64)
signed main repo.db "$digest" 2025-03-01T14:05:09Z "$id" > "$out/valid.sig"
signed core repo.db "$digest" 1970-01-01T00:00:00Z 0123456789abcdef > "$out/other-key.sig"

# Refused: no final line feed, CRLF line ends, a digest in capitals, no such day, a line too many.
head -c -1 "$out/valid.sig" > "$out/bad-no-final-newline.sig"
sed 's/$/\r/' "$out/valid.sig" > "$out/bad-crlf.sig"
sed "s/^sha256: .*/sha256: $(printf '%s' "$digest" | tr a-f A-F)/" "$out/valid.sig" > "$out/bad-upper-digest.sig"
sed 's/^created: .*/created: 2025-02-29T14:05:09Z/' "$out/valid.sig" > "$out/bad-date.sig"
{ cat "$out/valid.sig"; printf 'extra: line\n'; } > "$out/bad-extra-line.sig"
