#!/usr/bin/env bash
# One quick pass of the append benchmarks on the optimised build: they must run and their
# writers must agree byte for byte; no timing is asserted.
set -euo pipefail
cd "$ROOT"
build/release/bench/zorva-append-bench --quick
build/release/bench/zorva-shared-append-bench --quick
