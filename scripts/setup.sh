#!/usr/bin/env bash
# Installs the Debian packages kolv needs, by profile:
#   build  what building the two programs and their man pages needs (scripts/build.sh);
#   test   (the default) everything: the build's packages and those of the test suite, the sanitizer
#          build, the fuzz targets, lint, the benchmarks and the packaging test.
# Idempotent: when everything is present it only checks and returns. Another apt or dpkg run holding
# the package manager's locks is waited for (up to 10 minutes) instead of failing.
# Usage: scripts/setup.sh [build|test]
set -euo pipefail

build_packages=(
  build-essential cmake pkg-config
  libcli11-dev libtomlplusplus-dev libsqlite3-dev zlib1g-dev libssl-dev libfmt-dev nlohmann-json3-dev
  scdoc
)
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 openssl gzip pigz tar libarchive-tools time bash zsh fish
  clang-19 libclang-rt-19-dev clang-tidy-19 clang-format
  nginx curl man-db groff-base bubblewrap dpkg-dev
)

case "${1:-test}" in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: $0 [build|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# -q: one line per step (Get:, Unpacking, Setting up) instead of progress bars. install waits for
# dpkg's lock by itself; update takes the package lists' lock, for which apt has no timeout, so it
# is retried for as long while another run holds that lock.
wait_seconds=600
wait_lock=(-o "DPkg::Lock::Timeout=$wait_seconds")
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
for ((waited = 0; ; waited += 5)); do
  status=0
  apt-get "${wait_lock[@]}" -q update 2>"$errors" || status=$?
  cat "$errors" >&2
  [ "$status" -eq 0 ] && break
  if ! grep -q 'Could not get lock' "$errors" || [ "$waited" -ge "$wait_seconds" ]; then
    exit "$status"
  fi
  echo "setup: another apt run holds the package lists; waiting" >&2
  sleep 5
done
apt-get "${wait_lock[@]}" -q install -y --no-install-recommends "${missing[@]}"
