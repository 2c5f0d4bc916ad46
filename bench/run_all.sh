#!/bin/bash
# Runs every benchmark once, one after another, from one build, and prints their figures
# with the machine they ran on: the run behind docs/benchmarks.md.
#
#   bench/run_all.sh [BUILD]      (default build/default; a preset build with benchmarks)
#
# Run as root (the benchmarks that start the agent move into network namespaces of their
# own) on an otherwise idle machine: each figure is compared with a baseline measured in
# the same run, but a busy machine stretches the tails.
set -euo pipefail
build=${1:-build/default}
[ -x "$build/bench/trust_bench" ] || {
    echo "run_all: no benchmarks in $build (cmake --preset default && cmake --build --preset default)" >&2
    exit 2
}
echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "# $(git -C "$(dirname "$0")/.." describe --always --dirty 2>/dev/null || echo unknown), $build"
# The programs' own logs (the agent's lines among them) go to one file, not between figures.
log=$(mktemp /tmp/qv-bench-log.XXXXXX)
echo "# logs: $log"
for bench in trust_bench input_latency switch_bench shield_bench burst_bench session_memory clipboard_bench audio_bench load_bench log_flood_bench; do
    echo
    echo "## $bench"
    start=$(date +%s)
    echo "=== $bench" >>"$log"
    "$build/bench/$bench" 2>>"$log" || { echo "$bench failed; its log: $log" >&2; exit 1; }
    echo "($bench took $(($(date +%s) - start)) s)"
done
