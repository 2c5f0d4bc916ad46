#!/bin/bash
# Sets up what is missing, then builds and runs the whole test suite in each configuration:
# the normal build, ASan+UBSan and TSan; then ("fuzz") builds the fuzz targets and runs each
# for a short while (scripts/fuzz.sh; QV_FUZZ_SECONDS each); then ("debian13") builds and
# tests the default preset again on Debian 13, in a root of its own (scripts/debian13.sh).
# Each preset after the first builds while the one before it runs its tests, and the fuzz
# targets build and run beside the last preset's tests; debian13 runs alone after them all.
# Exits non-zero when any test fails or a fuzz target crashes. Ends with how long each stage
# took, also after a failure.
#   scripts/test.sh [PRESET...]     (default: default asan tsan fuzz debian13)
# "newest" (never by default: its archive moves every day) does the same as debian13 on
# Debian's testing suite, where the newest GNOME is; "newest unstable" (or QV_NEWEST_SUITE=
# unstable) on unstable (scripts/newest.sh). It runs alone, after debian13.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/jobs.sh
. scripts/jobs.sh

requested=("$@")
[ ${#requested[@]} -gt 0 ] || requested=(default asan tsan fuzz debian13)
presets=()
fuzz=0
debian13=0
newest=
for i in "${!requested[@]}"; do
    preset=${requested[i]}
    case "$preset" in
        fuzz) fuzz=1 ;;
        debian13) debian13=1 ;;
        newest) newest=${QV_NEWEST_SUITE:-testing} ;;
        # The suite of the newest stage, named right after it.
        testing | unstable)
            if [ "$i" -gt 0 ] && [ "${requested[i - 1]}" = newest ]; then
                newest=$preset
            else
                presets+=("$preset")
            fi
            ;;
        *) presets+=("$preset") ;;
    esac
done

# Each stage run so far: its name, seconds and outcome.
stage_names=()
stage_seconds=()
stage_results=()
started=$EPOCHREALTIME
summary() {
    local status=$? i
    trap - EXIT
    stop_background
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
    if [ "$1" = fuzz ]; then
        # The fuzz targets run for a fixed time each: building them is all there is to wait
        # for, so they build and run in one go.
        bash scripts/fuzz.sh
    else
        cmake --preset "$1" >/dev/null && cmake --build --preset "$1"
    fi
}
run_tests() {
    echo "=== $1: test" >&2
    ctest --preset "$1"
}

# The tests mostly wait for the services they start (compositor, sound server, bus daemons),
# leaving the CPU idle for more than half of their run. So while one preset's tests run, the
# next preset builds beside them at the lowest priority: the tests keep the CPU whenever they
# want it, and the build takes what they leave. Its output goes to a file, shown when it fails.
background_pid=
background_log=
background_from=
build_in_background() {
    background_log=$(mktemp /tmp/qv-build-"$1".XXXXXX)
    background_from=$EPOCHREALTIME
    setsid nice -n 19 bash -c "$(declare -f configure_and_build); configure_and_build $1" \
        >"$background_log" 2>&1 &
    background_pid=$!
}
finish_background() {
    local name=$1 status=0
    wait "$background_pid" || status=$?
    stage_names+=("$name (beside tests)")
    stage_seconds+=("$(elapsed "$background_from")")
    stage_results+=("$([ "$status" -eq 0 ] && echo ok || echo FAILED)")
    if [ "$status" -eq 0 ]; then
        grep '^fuzz: ' "$background_log" >&2 || true  # what each fuzz target did
    else
        tail -n 80 "$background_log" >&2
    fi
    rm -f "$background_log"
    background_pid=
    return "$status"
}
stop_background() {
    # By its own process group, which setsid gave it: cmake, ninja and the compilers.
    if [ -n "$background_pid" ] && job_running "$background_pid"; then
        kill -- -"$background_pid" 2>/dev/null || true
    fi
    [ -z "$background_log" ] || rm -f "$background_log"
}

stage setup bash scripts/setup.sh test

# Four configurations compile the whole tree each, which is most of the run's time on a small
# machine, while a change usually touches a few files: a compiler cache outside the clone
# (kept from run to run, and shared by the clones on the machine) compiles only what
# changed. The first run on a machine fills it. QV_CCACHE_DIR moves it; QV_CCACHE=0 builds
# without it.
if [ "${QV_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
    if [ "$(id -u)" -eq 0 ]; then
        default_cache=/var/cache/quorvane-agent/ccache
    else
        default_cache=${XDG_CACHE_HOME:-$HOME/.cache}/quorvane-agent/ccache
    fi
    export CCACHE_DIR=${QV_CCACHE_DIR:-$default_cache}
    export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-4G}
    # Paths inside the clone count from its root, so that a clone elsewhere on the machine
    # (every CI run makes a new one) finds what an earlier clone compiled, except the unity
    # sources, which name the files they gather by their full path. The debug information
    # of an object found so names the folder it was first compiled in.
    export CCACHE_BASEDIR=$PWD
    export CCACHE_NOHASHDIR=true
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
    mkdir -p "$CCACHE_DIR"
fi
# What builds beside each preset's tests: the next preset, and beside the last one the fuzz
# targets, which then also run there.
companions=("${presets[@]:1}")
[ "$fuzz" = 0 ] || companions+=(fuzz)
if [ ${#presets[@]} -eq 0 ]; then
    [ "$fuzz" = 0 ] || stage "fuzz build and run" configure_and_build fuzz
else
    stage "${presets[0]} build" configure_and_build "${presets[0]}"
    for i in "${!presets[@]}"; do
        preset=${presets[i]}
        next=${companions[i]:-}
        [ -z "$next" ] || build_in_background "$next"
        stage "$preset test" run_tests "$preset" || { status=$?; stop_background; exit "$status"; }
        [ -z "$next" ] ||
            finish_background "$next $([ "$next" = fuzz ] && echo "build and run" || echo build)"
    done
fi
# Another release's whole build and test run, alone: it needs both processors.
[ "$debian13" = 0 ] || stage "debian13" bash scripts/debian13.sh
[ -z "$newest" ] || stage "newest ($newest)" bash scripts/newest.sh "$newest"
