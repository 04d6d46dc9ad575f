#!/usr/bin/env bash
# Runs every fuzz target for SECONDS (default 10) each, all at once, from
# the seeds in fuzz/seeds/ and the corpus kept in build/fuzz/corpus/.
# Builds the fuzz preset first. Exits non-zero when any target finds an
# input that breaks its property or trips a sanitizer; the input is saved
# in build/fuzz/artifacts/.
#
#   fuzz/run.sh            # 10 s each, as CI runs it
#   fuzz/run.sh 3600       # an hour each
#   FUZZ_JOBS=8 fuzz/run.sh 3600   # eight processes per target
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-10}"
jobs="${FUZZ_JOBS:-1}"
targets=(extension_key_fuzz convert_bytes_fuzz report_line_fuzz line_count_fuzz
         git_index_fuzz)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=build/fuzz
mkdir -p "$out/artifacts" "$out/logs"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t"
  fork=()
  [ "$jobs" -gt 1 ] && fork=(-fork="$jobs" -ignore_crashes=0)
  "$out/fuzz/$t" "$out/corpus/$t" "fuzz/seeds/$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" "${fork[@]}" \
    >"$out/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if wait "${pids[$i]}"; then
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$t.log" | grep -o '[0-9]*$' || true)
    echo "fuzz $t: ${seconds}s${runs:+, $runs inputs}, no failure"
  else
    failed=1
    echo "fuzz $t: FAILED (log: $out/logs/$t.log)"
    tail -n 40 "$out/logs/$t.log"
  fi
done
exit "$failed"
