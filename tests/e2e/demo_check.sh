#!/bin/bash
# Runs `scripts/demo.sh --check AGENT PROBE` in a network namespace of its own with only the
# loopback interface up, since the agent binds its fixed ports (as root a namespace alone;
# otherwise a user namespace too, which gives the right to bring the interface up).
set -euo pipefail
if [ "${QV_DEMO_NETWORK:-}" != private ]; then
    flags=(--net)
    [ "$(id -u)" -eq 0 ] || flags+=(--map-root-user)
    QV_DEMO_NETWORK=private exec unshare "${flags[@]}" "$0" "$@"
fi
ip link set lo up
exec bash "$(dirname "$0")/../../scripts/demo.sh" --check "$@"
