#!/usr/bin/env bash
# Writes the seed inputs of the keyfile fuzz target into fuzz/corpus/keyfile: private and public key
# files for two fixed seeds, their public halves and ids derived with the openssl command line rather
# than by kolv, in the layout kolv writes and in looser ones it also reads (CRLF, extra comments and
# white space), plus near misses that must be refused. The outputs are checked in and the same on
# every run; run again only to change the seeds.
set -euo pipefail
cd "$(dirname "$0")"
out=$PWD/corpus/keyfile
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

private_marker=kolv-ed25519-private-key-v1
public_marker=kolv-ed25519-public-key-v1

# Prints "<id> <seed base64> <public key base64>" for a seed given as 64 hex digits. The seed is
# wrapped in the fixed PKCS#8 prefix of an Ed25519 private key; the public key is the last 32 bytes of
# its DER public key; the id is the first 8 bytes of the public key's SHA-256 digest in hex.
derive() {
  local seed=$1
  printf '302e020100300506032b657004220420%s' "$seed" | xxd -r -p > "$work/key.der"
  openssl pkey -inform DER -in "$work/key.der" -pubout -outform DER | tail -c 32 > "$work/pub.bin"
  local id
  id=$(sha256sum < "$work/pub.bin" | cut -c1-16)
  printf '%s %s %s\n' "$id" "$(printf '%s' "$seed" | xxd -r -p | base64 -w0)" "$(base64 -w0 < "$work/pub.bin")"
}

read -r id1 seed1 pub1 < <(derive 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f)
read -r id2 seed2 pub2 < <(derive 9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60)

for n in 1 2; do
  id=id$n seed=seed$n pub=pub$n
  printf '# kolv private key -- KEEP SECRET, stored unencrypted\n# id: %s\n%s %s %s\n' \
    "${!id}" "$private_marker" "${!id}" "${!seed}" > "$out/private-$n.key"
  printf '# kolv public key\n# id: %s\n%s %s %s\n' "${!id}" "$public_marker" "${!id}" "${!pub}" > "$out/public-$n.pub"
done

# Read as well: CRLF line ends, blank and indented comment lines, tabs and several spaces between fields,
# no final line break.
printf '\r\n  # comment\r\n\t\r\n%s \t %s  %s\r\n' "$private_marker" "$id1" "$seed1" > "$out/private-crlf.key"
printf '#\n\n\t%s\t%s\t%s' "$public_marker" "$id2" "$pub2" > "$out/public-loose.pub"

# Refused: an id in upper case, the id of the other key, a seed one byte short, padding missing, a
# fourth field, the other marker, and a key line hidden behind a comment.
printf '%s %s %s\n' "$private_marker" "$(printf '%s' "$id1" | tr a-f A-F)" "$seed1" > "$out/bad-upper-id.key"
printf '%s %s %s\n' "$private_marker" "$id2" "$seed1" > "$out/bad-other-id.key"
printf '%s %s %s\n' "$private_marker" "$id1" "$(printf '%s' "$seed1" | base64 -d | head -c 31 | base64 -w0)" \
  > "$out/bad-short-seed.key"
printf '%s %s %s\n' "$private_marker" "$id1" "${seed1%=}" > "$out/bad-no-padding.key"
printf '%s %s %s extra\n' "$private_marker" "$id1" "$seed1" > "$out/bad-four-fields.key"
printf '%s %s %s\n' "$public_marker" "$id1" "$seed1" > "$out/bad-marker.key"
printf '# %s %s %s\n' "$private_marker" "$id1" "$seed1" > "$out/bad-commented.key"
