#!/usr/bin/env bash
# Runs every test: unit tests (ctest) and whole-process tests (node's test runner), first in the
# normal build, then again in the AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
for preset in default asan; do
  echo "== $preset build"
  scripts/build.sh "$preset"
  echo "== $preset: unit tests"
  ctest --preset "$preset" -j2 || status=1
  echo "== $preset: process tests"
  ORVIX_BIN_DIR="$PWD/build/$preset/bin" \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    node --test --test-concurrency=1 helpers/*/test/ || status=1
done
if ((status)); then
  echo "FAILED: see above"
else
  echo "all tests passed in both builds"
fi
exit "$status"
