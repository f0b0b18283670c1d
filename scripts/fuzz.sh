#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time:
# fuzz.sh [seconds-per-target]. FUZZ_JOBS targets run side by side (default 2),
# so the whole run takes about seconds * targets / FUZZ_JOBS. A target's seed
# corpus is fuzz/corpus/<name without "fuzz_">/, its dictionary (if any)
# fuzz/dict/<that name>.dict.
set -e
cd "$(dirname "$0")/.."
secs=${1:-20}
jobs=${FUZZ_JOBS:-2}
[ -f fuzz/CMakeLists.txt ] || { echo "fuzz: no targets"; exit 0; }
./scripts/build.sh fuzz
results=$(mktemp -d)
# what a failing run found stays here, out of the tree
artifacts=build-fuzz/found
mkdir -p "$artifacts"

run_one() {
  t=$1
  name=$(basename "$t")
  corpus=fuzz/corpus/${name#fuzz_}
  dict=fuzz/dict/${name#fuzz_}.dict
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  set --
  [ -f "$dict" ] && set -- -dict="$dict"
  echo "fuzz: $name for ${secs}s"
  # a fixed seed keeps a CI run repeatable; explore with other seeds by hand
  if ! "$t" -seed=1 -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$artifacts/$name-" "$@" "$work" >"$work.log" 2>&1; then
    { echo "fuzz: $name failed (input kept in $artifacts/)"; tail -n 40 "$work.log"; } \
      >"$results/$name.failed"
  fi
  rm -rf "$work" "$work.log"
}

running=0
for t in build-fuzz/bin/fuzz_*; do
  [ -x "$t" ] || continue
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait
    running=0
  fi
done
wait

status=0
for f in "$results"/*.failed; do
  [ -f "$f" ] || continue
  cat "$f"
  status=1
done
rm -rf "$results"
exit $status
