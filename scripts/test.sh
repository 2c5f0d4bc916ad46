#!/bin/bash
# Sets up what is missing, then builds and runs the whole test suite in each configuration:
# the normal build, ASan+UBSan and TSan; then ("fuzz") builds the fuzz targets and runs each
# for a short while (scripts/fuzz.sh; QV_FUZZ_SECONDS each). Exits non-zero when any test
# fails or a fuzz target crashes. Ends with how long each stage took, also after a failure.
#   scripts/test.sh [PRESET...]     (default: default asan tsan fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan fuzz)

# Each stage run so far: its name, seconds and outcome.
stage_names=()
stage_seconds=()
stage_results=()
started=$EPOCHREALTIME
summary() {
    local status=$? i
    trap - EXIT
    {
        echo "=== time per stage"
        for i in "${!stage_names[@]}"; do
            printf '  %-20s %7.1f s  %s\n' "${stage_names[i]}" "${stage_seconds[i]}" \
                "${stage_results[i]}"
        done
        printf '  %-20s %7.1f s  %s\n' total "$(elapsed "$started")" \
            "$([ "$status" -eq 0 ] && echo ok || echo FAILED)"
    } >&2
    exit "$status"
}
trap summary EXIT

elapsed() { awk -v from="$1" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.1f", to - from }'; }

# stage NAME COMMAND...: runs the command as one timed stage; a failure ends the script.
stage() {
    local name=$1 from=$EPOCHREALTIME status=0
    shift
    "$@" || status=$?
    stage_names+=("$name")
    stage_seconds+=("$(elapsed "$from")")
    stage_results+=("$([ "$status" -eq 0 ] && echo ok || echo FAILED)")
    return "$status"
}

# (Run under "||", where errexit does not apply: each step's failure is passed on by hand.)
configure_and_build() {
    echo "=== $1: configure and build" >&2
    cmake --preset "$1" >/dev/null && cmake --build --preset "$1"
}
run_tests() {
    echo "=== $1: test" >&2
    ctest --preset "$1"
}

stage setup bash scripts/setup.sh test
for preset in "${presets[@]}"; do
    if [ "$preset" = fuzz ]; then
        stage "fuzz build" bash scripts/fuzz.sh --build-only
        stage "fuzz run" bash scripts/fuzz.sh --no-build
        continue
    fi
    stage "$preset build" configure_and_build "$preset"
    stage "$preset test" run_tests "$preset"
done
