#!/usr/bin/env bash
# Long fuzzing run: JOBS libFuzzer processes of the API-sequence fuzzer side by
# side for SECONDS each, every one with its own seed (BASE_SEED + job) and log,
# all sharing one growing corpus (each reloads the others' finds). Ends with
# the executed inputs of all jobs; fails when any job found a crash, a leak or
# a hang (its input is in ARTIFACTS).
#
#   fuzz-long.sh FUZZER JOBS SECONDS BASE_SEED ARTIFACTS CORPUS [SEED_CORPUS...]
set -euo pipefail

fuzzer=$1 jobs=$2 seconds=$3 base_seed=$4 artifacts=$5 corpus=$6
shift 6
logs="$artifacts/fuzz-long"
mkdir -p "$logs" "$corpus"
rm -f "$logs"/job-*.log

echo "fuzz-long: $jobs jobs x ${seconds} s, seeds $base_seed..$((base_seed + jobs - 1)), logs in $logs/"
started=$(date +%s)
pids=()
for ((j = 0; j < jobs; j++)); do
    "$fuzzer" -max_total_time="$seconds" -seed=$((base_seed + j)) -reload=60 \
        -timeout=10 -rss_limit_mb=4096 -max_len=1024 -len_control=10 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus" "$@" >"$logs/job-$j.log" 2>&1 &
    pids+=($!)
done

failed=0
for ((j = 0; j < jobs; j++)); do
    if ! wait "${pids[$j]}"; then
        echo "fuzz-long: job $j failed, see $logs/job-$j.log" >&2
        failed=1
    fi
done

elapsed=$(($(date +%s) - started))
total=0
for ((j = 0; j < jobs; j++)); do
    units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/job-$j.log" | tail -n 1)
    echo "  job $j: ${units:-?} inputs"
    total=$((total + ${units:-0}))
done
echo "fuzz-long: $total inputs executed by $jobs jobs in ${elapsed} s ($((total / (elapsed > 0 ? elapsed : 1))) per second together)"
exit $failed
