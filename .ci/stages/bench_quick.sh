#!/usr/bin/env bash
# One quick pass of the append benchmark on the optimised build: it must run and its
# writers must agree byte for byte; no timing is asserted.
set -euo pipefail
cd "$ROOT"
build/release/bench/zorva-append-bench --quick
