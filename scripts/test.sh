#!/usr/bin/env bash
# Runs every test: unit tests (ctest) and whole-process tests (node's test runner), first in the
# normal build, then again in the AddressSanitizer + UndefinedBehaviorSanitizer build and under
# ThreadSanitizer, then the fuzzers. Tests that need a sound server start a private one of their
# own (scripts/pulse-server.sh) and stop it again.
set -euo pipefail
cd "$(dirname "$0")/.."

passed=0
failed=0
failed_steps=()
current=""
logs=build/test-logs
rm -rf "$logs" && mkdir -p "$logs"
# Runs one step, keeping its output; a failed step is listed at the end with the tests in it
# that failed, so that the last lines of a long log say what went wrong.
step() {
  local log
  log="$logs/$((passed + failed + 1)).log"
  if "$@" 2>&1 | tee "$log"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failed_steps+=("$current: $(grep -E '^ *not ok |\*\*\*(Failed|Timeout|Exception)' "$log" |
      head -8 | sed -E 's/^ *//; s/ \.{3,}/ /' | paste -sd '|' -)")
  fi
}
# Time since the start as minutes:seconds, so that the log shows where the time goes.
SECONDS=0
elapsed() {
  printf '%d:%02d' $((SECONDS / 60)) $((SECONDS % 60))
}
# Names the step that follows, in the log and in the final summary.
section() {
  current=$1
  echo "== $1 [$(elapsed)]"
}

# The addons loaded by node, as the host loads them. A sanitizer build of an addon needs its
# runtime loaded before node itself; node's own allocations at exit are not leaks of ours.
addon_tests() {
  local preset=$1
  local preload=()
  if [[ $preset == asan ]]; then
    preload=(LD_PRELOAD="$(gcc -print-file-name=libasan.so)"
      ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
  fi
  env ORVIX_ADDON_DIR="$PWD/build/$preset/addons" ORVIX_BIN_DIR="$PWD/build/$preset/bin" \
    "${preload[@]}" node --test --test-concurrency=1 native/*/test/
}

for preset in default asan; do
  section "$preset build"
  scripts/build.sh "$preset"
  section "$preset: unit tests"
  step ctest --preset "$preset" -j2
  section "$preset: process tests"
  step env ORVIX_BIN_DIR="$PWD/build/$preset/bin" \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    node --test --test-concurrency=1 helpers/*/test/
  section "$preset: addon tests"
  step addon_tests "$preset"
done

# The private sound server and fake devices that the sound-server tests and the demo use.
section "sound-server helper scripts"
step node --test --test-concurrency=1 scripts/test/

# The threaded parts (queues, run loop, the stand-in's watcher and listeners, the observer's
# shutdown path) once more under ThreadSanitizer.
section "tsan build"
scripts/build.sh tsan
section "tsan: unit tests"
step ctest --preset tsan -j2
section "tsan: process tests"
step env ORVIX_BIN_DIR="$PWD/build/tsan/bin" \
  TSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/scripts/tsan.supp" \
  node --test --test-concurrency=1 helpers/*/test/

# Every parser of outside input under libFuzzer (clang, ASan + UBSan) for a fixed time each.
section "fuzz"
step scripts/fuzz.sh "${ORVIX_FUZZ_SECONDS:-20}"

echo "test steps (unit and process tests; normal, ASan+UBSan and TSan builds; fuzzers):"
echo "steps: $passed passed, $failed failed"
echo "== end [$(elapsed)]"
for name in "${failed_steps[@]}"; do echo "failed: $name"; done
((failed == 0))
