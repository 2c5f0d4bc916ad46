#!/bin/bash
# Installs every Debian package that building, running and testing the agent need.
# Does nothing when all of them are present. Run as root (or through sudo).
set -euo pipefail

packages=(
    # build
    build-essential cmake ninja-build pkg-config clang-format
    libglib2.0-dev libssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev
    libpulse-dev libayatana-appindicator3-dev libgtk-3-dev
    # run
    dbus dbus-daemon dbus-x11 zenity pulseaudio-utils openssl
    # test: compositor, dialog, sound server, discovery
    mutter wev wl-clipboard xvfb xdotool procps
    pipewire pipewire-pulse wireplumber
    avahi-daemon avahi-utils iproute2
)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
SUDO=()
[ "$(id -u)" -eq 0 ] || SUDO=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
