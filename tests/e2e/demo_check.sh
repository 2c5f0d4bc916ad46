#!/bin/bash
# Runs `scripts/demo.sh --check AGENT PROBE` in a network of its own
# (scripts/private_network.sh), since the agent binds its fixed ports.
set -euo pipefail
scripts=$(dirname "$0")/../../scripts
exec bash "$scripts/private_network.sh" bash "$scripts/demo.sh" --check "$@"
