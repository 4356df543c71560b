#!/usr/bin/env bash
# One quick pass of the append, shared-append, read, index and CSV benchmarks on the
# optimised build: they must run, the writers must agree byte for byte, the readers value
# for value, the index benchmark's tags must hold every record once in valid pages, and
# the CSV tool must print what a raw reader prints; no timing is asserted.
set -euo pipefail
cd "$ROOT"
build/release/bench/zorva-append-bench --quick
build/release/bench/zorva-shared-append-bench --quick
build/release/bench/zorva-read-bench --quick
build/release/bench/zorva-index-bench --quick
build/release/bench/zorva-csv-bench --quick
