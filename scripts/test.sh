#!/bin/bash
# Sets up what is missing, then builds and runs the whole test suite in each configuration:
# the normal build, ASan+UBSan and TSan. Exits non-zero when any test fails.
#   scripts/test.sh [PRESET...]     (default: default asan tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh test

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan)

for preset in "${presets[@]}"; do
    echo "=== $preset: configure and build" >&2
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    echo "=== $preset: test" >&2
    ctest --preset "$preset"
done
