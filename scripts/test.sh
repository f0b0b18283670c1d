#!/bin/sh
# Sets everything up and runs every test: the normal build, the sanitizer
# build (ASan+UBSan) and a short bounded run of each fuzz target.
set -e
cd "$(dirname "$0")/.."
./scripts/setup-deps.sh
status=0
./scripts/check-format.sh || status=1
./scripts/build.sh normal
./scripts/build.sh asan
(cd build && ctest --output-on-failure -j 8 --timeout 300) || status=1
(cd build-asan && ctest --output-on-failure -j 8 --timeout 300) || status=1
./scripts/fuzz.sh 20 || status=1
exit $status
