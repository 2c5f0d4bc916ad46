#!/bin/bash
# Builds and tests this clone on Debian 13 (trixie), with its updates and security updates,
# in a root of its own (scripts/debian_release.sh says how).
#   scripts/debian13.sh          (as root, or through sudo)
exec bash "$(dirname "$0")/debian_release.sh" trixie
