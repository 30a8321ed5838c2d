#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a fixed time, after
# replaying its saved regression inputs. Usage: scripts/fuzz.sh [seconds per target, default 20]
#
# A target named orvix_<x>_fuzz keeps its regression inputs (small files that once crashed it) in
# a fuzz/regressions/<target>/ folder beside its source; they are replayed on every run. The
# growing corpus lives in build/fuzz/corpus/<target> and is not committed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

status=0
for fuzzer in build/fuzz/bin/*_fuzz; do
  name=$(basename "$fuzzer")
  corpus=build/fuzz/corpus/$name
  log=build/fuzz/$name.log
  mkdir -p "$corpus"
  inputs=()
  # Files, not folders: libFuzzer takes a folder for a corpus to grow and would fuzz it forever.
  for file in */*/fuzz/regressions/"$name"/* */fuzz/regressions/"$name"/*; do
    [[ -f $file ]] && inputs+=("$file")
  done
  if ((${#inputs[@]})); then
    if ! "$fuzzer" "${inputs[@]}" >"$log" 2>&1; then
      echo "fuzz: $name fails on a saved regression input:"
      tail -30 "$log"
      status=1
      continue
    fi
  fi
  if "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build/fuzz/$name-" "$corpus" >"$log" 2>&1; then
    echo "fuzz: $name: $(grep -E '^Done [0-9]+ runs' "$log" | tail -1)"
  else
    echo "fuzz: $name found a failure (input saved as build/fuzz/$name-*):"
    tail -40 "$log"
    status=1
  fi
done
exit $status
