#!/bin/bash
# Sets up what is missing, builds, and runs quorvane-agent in the current desktop session.
# Run it as the desktop user: installing packages asks for sudo only when some are missing.
# Arguments are passed to the agent (for example: scripts/run.sh test-display).
#
# Without a graphical session (neither WAYLAND_DISPLAY nor DISPLAY: a container, a VM, CI,
# root over ssh) the agent has no desktop to serve, so this starts a private headless desktop
# (scripts/demo.sh): without arguments it shows the product there; with arguments it runs
# the agent with them there (scripts/run.sh test-display); `scripts/run.sh --check` runs the
# demo's steps once and stops.
set -euo pipefail
cd "$(dirname "$0")/.."

configure() {
    cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
}

if [ -n "${WAYLAND_DISPLAY:-}" ] || [ -n "${DISPLAY:-}" ]; then
    bash scripts/setup.sh run
    configure
    cmake --build build/run --target quorvane-agent
    exec build/run/agent/quorvane-agent "$@"
fi

echo "run: no graphical session here: starting a private headless desktop to show the agent" >&2
bash scripts/setup.sh demo
configure
cmake --build build/run --target quorvane-agent quorvane-probe
programs=(build/run/agent/quorvane-agent build/run/probe/quorvane-probe)
if [ $# -eq 0 ]; then
    exec bash scripts/demo.sh "${programs[@]}"
elif [ "$1" = --check ]; then
    exec bash scripts/demo.sh --check "${programs[@]}" "${@:2}"
fi
exec bash scripts/demo.sh "${programs[@]}" -- "$@"
