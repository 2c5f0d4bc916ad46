#!/bin/bash
# Builds and tests this clone on the newest GNOME that Debian carries: its testing suite, or
# unstable, in a root of its own (scripts/debian_release.sh says how). Both move every day,
# so this runs when it is asked for, never as part of the usual test command.
#   scripts/newest.sh [testing|unstable]     (default: QV_NEWEST_SUITE, else testing)
suite=${1:-${QV_NEWEST_SUITE:-testing}}
case "$suite" in
    testing | unstable) ;;
    *)
        echo "usage: $0 [testing|unstable]" >&2
        exit 2
        ;;
esac
exec bash "$(dirname "$0")/debian_release.sh" "$suite"
