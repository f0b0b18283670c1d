#!/bin/sh
# Fails when a tracked C++ file differs from what .clang-format makes of it.
cd "$(dirname "$0")/.."
status=0
for f in $(git ls-files '*.cpp' '*.h'); do
  if ! clang-format "$f" | cmp -s - "$f"; then
    echo "check-format: $f differs from .clang-format (run clang-format -i $f)"
    status=1
  fi
done
[ $status -eq 0 ] && echo "check-format: every C++ file matches .clang-format"
exit $status
