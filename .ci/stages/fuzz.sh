#!/usr/bin/env bash
# Bounded fuzzing: every target runs about FUZZ_SECONDS (default 45) from its starting corpus.
# A crash, leak or timeout fails the stage; the input is kept under build/fuzz/artifacts.
set -euo pipefail
cd "$ROOT"
seconds=${FUZZ_SECONDS:-45}
build=build/fuzz
CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZORVA_FUZZ=ON -DZORVA_TESTS=OFF -DZORVA_BENCH=OFF -DZORVA_DEMO=OFF >/dev/null
if ! cmake --build "$build" -j "$JOBS" --target zorva-fuzz-seeds fuzz_open_table \
    fuzz_use_command fuzz_dates fuzz_buffer_to_record fuzz_expression fuzz_memo fuzz_cdx_file \
    > "$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log"
  exit 1
fi
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
"$build/fuzz/zorva-fuzz-seeds" "$corpus/seeds"
mkdir -p "$build/artifacts"
declare -A seeds=([fuzz_open_table]=open [fuzz_use_command]=use [fuzz_dates]=dates
  [fuzz_buffer_to_record]=buffer [fuzz_expression]=expression [fuzz_memo]=memo
  [fuzz_cdx_file]=cdx)
# The kept finds start the table fuzzer too (only the first corpus folder is written to),
# and the real index files of the fixtures start the index fuzzer.
declare -A extra=([fuzz_open_table]="$ROOT/tests/regress")
if [ -d "$ROOT/../shared/fixtures/index" ]; then
  extra[fuzz_cdx_file]="$ROOT/../shared/fixtures/index"
fi
status=0
for target in fuzz_open_table fuzz_use_command fuzz_dates fuzz_buffer_to_record \
    fuzz_expression fuzz_memo fuzz_cdx_file; do
  mkdir -p "$corpus/$target"
  echo "-- $target (${seconds}s)"
  if ! (cd "$corpus" && "$ROOT/$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$ROOT/$build/artifacts/$target-" \
      "$corpus/$target" "$corpus/seeds/${seeds[$target]}" ${extra[$target]:-} \
      > "$corpus/$target.log" 2>&1); then
    tail -n 40 "$corpus/$target.log"
    status=1
  else
    grep -E "^#[0-9]+.*DONE|Done [0-9]+ runs" "$corpus/$target.log" | tail -n 1 || true
  fi
done
exit $status
