#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, then the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build RelWithDebInfo ON
ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 300
if [ "${TAVIK_SKIP_ASAN:-0}" != "1" ]; then
  scripts/setup.sh build-asan Asan ON
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure --parallel "$(nproc)" --timeout 600
fi
