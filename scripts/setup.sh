#!/bin/bash
# Installs the Debian packages that are missing, and nothing when all are present.
#   scripts/setup.sh run    what building and running the agent need
#   scripts/setup.sh demo   that, plus the headless desktop scripts/demo.sh starts where
#                           there is no graphical session
#   scripts/setup.sh test   that, plus what the test suite starts (compositor, sound
#                           server, Avahi, X server)
# Installing needs root: as another user it goes through sudo.
set -euo pipefail

run_packages=(
    # build
    build-essential cmake ninja-build pkg-config
    libglib2.0-dev libssl-dev nlohmann-json3-dev
    libpulse-dev libayatana-appindicator3-dev libgtk-3-dev
    # run: the pairing dialog, the sink control, discovery
    dbus zenity pulseaudio-utils avahi-daemon
)
demo_packages=(
    mutter wev wl-clipboard xvfb xdotool pipewire pipewire-pulse wireplumber
    avahi-utils iproute2
)
test_packages=(
    clang-format libgtest-dev libgmock-dev dbus-daemon dbus-x11 openssl procps
    # compositor, X server for the tray and the dialog
    mutter wev wl-clipboard xvfb xdotool
    # the desktop users run, for the tray in its panel
    gnome-shell gnome-shell-extension-appindicator
    # sound server
    pipewire pipewire-pulse wireplumber
    # discovery in network namespaces
    avahi-utils iproute2
    # the sanitizer presets and fuzzing (scripts/fuzz.sh): the release's clang, with
    # libFuzzer and the sanitizer runtimes; and the symbolizer that names the functions in
    # their reports' stacks, which the newer releases' clang no longer brings along
    clang libclang-rt-dev llvm
    # the presets' linker, which links their test programs in a fraction of the time
    lld
    # scripts/test.sh keeps compiled objects between runs
    ccache
    # the Debian package's check (dpkg-shlibdeps for its dependencies)
    lintian dpkg-dev
    # scripts/debian_release.sh makes a root of another Debian release
    debootstrap
)

case "${1:-test}" in
    run) packages=("${run_packages[@]}") ;;
    demo) packages=("${run_packages[@]}" "${demo_packages[@]}") ;;
    test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
    *) echo "usage: $0 [run|demo|test]" >&2; exit 2 ;;
esac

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
