#!/bin/bash
# Sets up what is missing, then builds and runs the whole test suite in each configuration:
# the normal build, ASan+UBSan and TSan; then ("fuzz") runs every fuzz target for a short
# while (QV_FUZZ_SECONDS each, default 20). Exits non-zero when any test fails or a fuzz
# target crashes.
#   scripts/test.sh [PRESET...]     (default: default asan tsan fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh test

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan fuzz)

for preset in "${presets[@]}"; do
    if [ "$preset" = fuzz ]; then
        bash scripts/fuzz.sh "${QV_FUZZ_SECONDS:-20}"
        continue
    fi
    echo "=== $preset: configure and build" >&2
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    echo "=== $preset: test" >&2
    ctest --preset "$preset"
done

