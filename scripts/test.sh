#!/usr/bin/env bash
# Builds kolv and runs the whole test suite twice: in a Release build, then in an AddressSanitizer +
# UndefinedBehaviorSanitizer build without optimisation that halts on the first report. Both builds
# treat compiler warnings as errors; clang-tidy's findings fail the run too (scripts/lint.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh test

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_suite build-release -DCMAKE_BUILD_TYPE=Release -DKOLV_WERROR=ON
./scripts/lint.sh -p build-release
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKOLV_SANITIZE=ON -DKOLV_WERROR=ON
echo "all tests passed (normal and sanitizer builds)"
