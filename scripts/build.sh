#!/usr/bin/env bash
# Builds both programs, their completion scripts and man pages in build/ (installing the build's
# packages first when missing). The test suite and the benchmark driver are left out: scripts/test.sh
# builds the suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLV_BUILD_TESTS=OFF -DKOLV_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)"
