#!/bin/bash
# Makes the Debian package from a built folder as a packager would (cpack, with their own
# maintainer address), then checks it with Debian's lintian: no error and no warning may
# remain. Then, as root, runs the package's postinst as dpkg does on installing, in a
# network namespace of its own (whose reserved ports start empty) where the package's
# files are in place, and checks that it reserved the agent's ports there. Exits 77
# (skipped) without lintian.
#   packaging/check_package.sh BUILD_DIR SCRATCH
set -euo pipefail
build=$1
scratch=$2
command -v lintian >/dev/null || { echo "lintian is not installed: skipped"; exit 77; }
rm -rf "$scratch"
mkdir -p "$scratch"
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" \
    -D "CPACK_PACKAGE_CONTACT=Pat Packager <pat@packagers.example.org>" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    exit 1
fi
packages=("$scratch"/quorvane-agent_*.deb)
[ -f "${packages[0]}" ] || { echo "cpack made no package"; cat "$scratch/cpack.log"; exit 1; }
dpkg-deb --info "${packages[0]}"
dpkg-deb --contents "${packages[0]}"
# lintian's own exit status also counts tags it shows only on request; the lines decide.
report=$(lintian --allow-root "${packages[0]}" 2>&1 || true)
echo "$report"
if grep -qE '^(E|W): ' <<<"$report"; then
    echo "lintian reports errors or warnings"
    exit 1
fi

if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    dpkg-deb -x "${packages[0]}" "$scratch/files"
    dpkg-deb -e "${packages[0]}" "$scratch/control"
    [ -x "$scratch/control/postinst" ] || { echo "the package has no postinst"; exit 1; }
    # shellcheck disable=SC2016  # expanded in the namespace
    reserved=$(unshare --net --mount --propagation private sh -ec '
        mount -t tmpfs tmpfs /usr/lib/sysctl.d
        cp "$1"/usr/lib/sysctl.d/* /usr/lib/sysctl.d/
        "$2" configure >&2
        cat /proc/sys/net/ipv4/ip_local_reserved_ports' postinst "$scratch/files" \
        "$scratch/control/postinst")
    echo "reserved after the postinst: ${reserved:-(none)}"
    [ "$reserved" = 53841-53842 ] || { echo "the postinst did not reserve the ports"; exit 1; }
fi
rm -rf "$scratch"
