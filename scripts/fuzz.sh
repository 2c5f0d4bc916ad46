#!/bin/bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan+UBSan) and runs each one for a
# bounded time, starting from its seed corpus in fuzz/corpus/<target>/ (read only: new
# inputs go to a temporary directory). Exits non-zero when a target crashes, leaks, hangs
# or runs out of memory; the input that did it is kept in build/fuzz/findings/.
#   scripts/fuzz.sh [--build-only | --no-build] [SECONDS]
# SECONDS per target: the argument, else QV_FUZZ_SECONDS, else 20 (scripts/test.sh runs
# this with the same default).
set -euo pipefail
cd "$(dirname "$0")/.."

build=1
run=1
case "${1:-}" in
    --build-only) run=0; shift ;;
    --no-build) build=0; shift ;;
esac
seconds=${1:-${QV_FUZZ_SECONDS:-20}}
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] ||
    { echo "usage: $0 [--build-only | --no-build] [SECONDS]" >&2; exit 2; }

if [ "$build" = 1 ]; then
    echo "=== fuzz: configure and build" >&2
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz
fi
[ "$run" = 1 ] || exit 0

work=$(mktemp -d /tmp/qv-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
findings=build/fuzz/findings
mkdir -p "$findings"

failed=()
for seeds in fuzz/corpus/*/; do
    name=$(basename "$seeds")
    binary=build/fuzz/fuzz/fuzz_$name
    [ -x "$binary" ] || { echo "fuzz: no target for $seeds" >&2; exit 1; }
    mkdir -p "$work/$name"
    echo "=== fuzz: $name for ${seconds}s" >&2
    # The first directory is the one written to; the seeds are only read. -close_fd_mask=2
    # silences the agent's own log lines, not the fuzzer's or the sanitizers' reports.
    if ! "$binary" "$work/$name" "$seeds" \
            -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
            -close_fd_mask=2 -print_final_stats=1 \
            -artifact_prefix="$findings/$name-" >"$work/$name.log" 2>&1; then
        tail -n 60 "$work/$name.log" >&2
        failed+=("$name")
    else
        grep -E '^stat::(number_of_executed_units|new_units_added)' "$work/$name.log" |
            sed "s/^/fuzz: $name /" >&2 || true
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: FAILED: ${failed[*]} (inputs in $findings/)" >&2
    exit 1
fi
echo "fuzz: all targets ran clean" >&2
