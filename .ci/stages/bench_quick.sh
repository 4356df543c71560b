#!/usr/bin/env bash
# One quick pass of the append, shared-append and read benchmarks on the optimised build:
# they must run, the writers must agree byte for byte and the readers value for value; no
# timing is asserted.
set -euo pipefail
cd "$ROOT"
build/release/bench/zorva-append-bench --quick
build/release/bench/zorva-shared-append-bench --quick
build/release/bench/zorva-read-bench --quick
