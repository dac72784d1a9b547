#!/usr/bin/env bash
# Builds both programs, their completion scripts and man pages in build/ (installing the build's
# packages first when missing). The test suite is left out: scripts/test.sh builds it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLV_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
