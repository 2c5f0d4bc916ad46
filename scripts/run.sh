#!/bin/bash
# Sets up what is missing, builds, and runs quorvane-agent in the current desktop session.
# Arguments are passed to the agent (for example: scripts/run.sh test-display).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target quorvane-agent
exec build/default/agent/quorvane-agent "$@"
