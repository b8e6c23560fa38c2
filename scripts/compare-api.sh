#!/usr/bin/env bash
# Runs the comparison driver (tests/compare/ApiTranscript.cpp) against the
# library of two revisions and diffs the transcripts: return codes, listener
# calls, records, the videos' frames and the engine's log, scenario by
# scenario.
#
#   scripts/compare-api.sh OLD_REV [NEW_REV]
#
# OLD_REV (and NEW_REV when given) are exported with git archive into a
# scratch directory and built there: the library and the MP4 writer only,
# tests, tools and benchmarks off. Without NEW_REV the new side is this
# working tree as it stands, uncommitted changes included. The driver always
# comes from this working tree. Each side runs in its own process with
# LD_LIBRARY_PATH on its own build's writer.
#
# Environment: JOBS (build jobs, default 6), COMPARE_DIR (scratch and result
# directory, default a new one under /tmp; kept), DRIVER_JOBS (scenarios run
# at once by the driver, default 3), CMAKE (default cmake).
# Exit status: 0 same transcripts, 1 they differ, 2 a build or a run failed.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
fi

old_rev=$1
new_rev=${2:-}
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
jobs=${JOBS:-6}
driver_jobs=${DRIVER_JOBS:-3}
cmake=${CMAKE:-cmake}
work=${COMPARE_DIR:-$(mktemp -d /tmp/ds-compare.XXXXXX)}
mkdir -p "$work"
echo "compare-api: working in $work"

lib_options=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
             -DDS_BUILD_TESTS=OFF -DDS_BUILD_TOOLS=OFF -DDS_BUILD_BENCH=OFF)

# export REV DIR: the tree of REV, without touching the repository's
# worktrees or index.
export_rev() {
    local rev=$1 dir=$2
    local commit
    commit=$(git -C "$repo" rev-parse --verify "$rev^{commit}") || {
        echo "compare-api: no such revision: $rev" >&2
        exit 2
    }
    rm -rf "$dir"
    mkdir -p "$dir"
    git -C "$repo" archive "$commit" | tar -x -C "$dir"
    echo "compare-api: $rev is $(git -C "$repo" log -1 --format='%h %s' "$commit")"
}

# build_library SRC BUILD: the library and its writer.
build_library() {
    local src=$1 build=$2
    "$cmake" -S "$src" -B "$build" "${lib_options[@]}" > "$build.configure.log" 2>&1 || {
        cat "$build.configure.log" >&2
        exit 2
    }
    "$cmake" --build "$build" -j "$jobs" --target DriftscapeEngine MP4Writer_native > "$build.build.log" 2>&1 || {
        tail -50 "$build.build.log" >&2
        exit 2
    }
}

# The working tree: the driver, and the new library unless NEW_REV is given.
echo "compare-api: building this working tree ($repo)"
mkdir -p "$work/current"
"$cmake" -S "$repo" -B "$work/current" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDS_BUILD_TESTS=ON -DDS_BUILD_TOOLS=OFF -DDS_BUILD_BENCH=OFF > "$work/current.configure.log" 2>&1 || {
    cat "$work/current.configure.log" >&2
    exit 2
}
"$cmake" --build "$work/current" -j "$jobs" --target ds_api_transcript DriftscapeEngine MP4Writer_native \
    > "$work/current.build.log" 2>&1 || {
    tail -50 "$work/current.build.log" >&2
    exit 2
}
driver=$work/current/tests/compare/ds_api_transcript

echo "compare-api: building $old_rev"
export_rev "$old_rev" "$work/old-src"
build_library "$work/old-src" "$work/old"
new_build=$work/current
if [ -n "$new_rev" ]; then
    echo "compare-api: building $new_rev"
    export_rev "$new_rev" "$work/new-src"
    build_library "$work/new-src" "$work/new"
    new_build=$work/new
fi

run_side() {
    local name=$1 build=$2
    local status=0
    LD_LIBRARY_PATH="$build/mp4writer${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
        "$driver" "$build/src/libDriftscapeEngine.so" --jobs "$driver_jobs" \
        > "$work/$name.transcript" 2> "$work/$name.stderr" || status=$?
    if [ "$status" -ne 0 ]; then
        echo "compare-api: $name: not every scenario completed (exit $status):" >&2
        sed 's/^/  /' "$work/$name.stderr" >&2
    fi
}
echo "compare-api: running the driver against both libraries"
run_side old "$work/old"
run_side new "$new_build"
if [ ! -s "$work/old.transcript" ] || [ ! -s "$work/new.transcript" ]; then
    echo "compare-api: a transcript is empty" >&2
    exit 2
fi

# One file per scenario and side, then a diff per scenario.
split_scenarios() {
    local transcript=$1 dir=$2
    rm -rf "$dir"
    mkdir -p "$dir"
    awk -v dir="$dir" '/^=== /{ out = dir "/" $2 } out { print > out }' "$transcript"
}
split_scenarios "$work/old.transcript" "$work/old.scenarios"
split_scenarios "$work/new.transcript" "$work/new.scenarios"

differing=()
scenarios=$( (ls "$work/old.scenarios"; ls "$work/new.scenarios") | sort -u)
rm -rf "$work/diffs"
mkdir -p "$work/diffs"
for s in $scenarios; do
    if ! diff -u "$work/old.scenarios/$s" "$work/new.scenarios/$s" > "$work/diffs/$s.diff" 2>&1; then
        differing+=("$s")
    else
        rm -f "$work/diffs/$s.diff"
    fi
done

total=$(echo "$scenarios" | wc -w)
if [ ${#differing[@]} -eq 0 ]; then
    echo "compare-api: all $total scenarios give the same transcript"
    exit 0
fi
echo "compare-api: ${#differing[@]} of $total scenarios differ:"
for s in "${differing[@]}"; do
    # awk reads to the end: head would stop the pipe early, and pipefail
    # would take grep's SIGPIPE for a failure.
    echo "--- $s ($(grep -c '^[-+][^-+]' "$work/diffs/$s.diff" || true) lines; $work/diffs/$s.diff)"
    grep '^[-+][^-+]' "$work/diffs/$s.diff" | awk 'NR <= 20 { print "    " $0 }'
done
exit 1
