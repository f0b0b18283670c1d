#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time:
# fuzz.sh [seconds-per-target]
set -e
cd "$(dirname "$0")/.."
secs=${1:-20}
[ -f fuzz/CMakeLists.txt ] || { echo "fuzz: no targets"; exit 0; }
./scripts/build.sh fuzz
status=0
for t in build-fuzz/bin/fuzz_*; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus=fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name for ${secs}s"
  # a fixed seed keeps a CI run repeatable; explore with other seeds by hand
  if ! "$t" -seed=1 -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    tail -n 40 "$work.log"; status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
