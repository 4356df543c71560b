#!/usr/bin/env bash
# One quick pass of the append and index benchmarks on the optimised build: it must run and its
# writers must agree byte for byte; no timing is asserted.
set -euo pipefail
cd "$ROOT"
build/release/bench/zorva-append-bench --quick
# The index benchmark checks every tag it wrote (every record once, pages valid).
build/release/bench/zorva-index-bench --quick
