#!/usr/bin/env bash
# ./dev test after ./dev demo: the demo's configuration (no tests) must neither pass as a
# green run nor survive into the test build. Uses ./dev's own functions.
set -euo pipefail
source "$1/dev"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Configured as ./dev demo does: a build without tests.
cmake -S "$ROOT" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVA_TESTS=OFF \
  -DZORVA_DEMO=OFF -DZORVA_BENCH=OFF >/dev/null
if run_tests "$work/build" >"$work/run.log" 2>&1; then
  echo "run_tests passed a build without tests:" >&2
  cat "$work/run.log" >&2
  exit 1
fi

# Configured again as ./dev test does: tests are on whatever the cache held.
cmake -S "$ROOT" -B "$work/build" -G Ninja "${RELEASE_TEST_OPTIONS[@]}" >/dev/null
grep -q '^ZORVA_TESTS:BOOL=ON$' "$work/build/CMakeCache.txt" || {
  echo "the test build's configuration left tests off" >&2
  exit 1
}
echo "dev check passed"
