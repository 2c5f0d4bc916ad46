#!/bin/bash
# Sets up what is missing, builds, and runs quorvane-agent in the current desktop session.
# Run it as the desktop user: installing packages asks for sudo only when some are missing.
# Arguments are passed to the agent (for example: scripts/run.sh test-display).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh run
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build/run --target quorvane-agent
exec build/run/agent/quorvane-agent "$@"
