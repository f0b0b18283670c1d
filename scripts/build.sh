#!/bin/sh
# Configures and builds one flavour: build.sh [normal|asan|fuzz] [TARGET...]
# Without targets it builds everything (every test and benchmark included).
set -e
cd "$(dirname "$0")/.."
flavour=${1:-normal}
[ $# -gt 0 ] && shift
jobs=${JOBS:-$(nproc)}
case "$flavour" in
  normal) dir=build; opts="-DCMAKE_BUILD_TYPE=RelWithDebInfo" ;;
  asan)   dir=build-asan; opts="-DCMAKE_BUILD_TYPE=Debug -DTOVI_SANITIZE=ON -DTOVI_BENCH=OFF" ;;
  fuzz)   dir=build-fuzz
          opts="-DCMAKE_BUILD_TYPE=Debug -DTOVI_FUZZ=ON -DTOVI_BENCH=OFF -DBUILD_TESTING=OFF
                -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14" ;;
  *) echo "usage: $0 [normal|asan|fuzz] [TARGET...]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja $opts >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$dir" -j "$jobs" --target "$@"
else
  cmake --build "$dir" -j "$jobs"
fi
