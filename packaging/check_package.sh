#!/bin/bash
# Makes the Debian package from a built folder as a packager would (cpack, with their own
# maintainer address), then checks it with Debian's lintian: no error and no warning may
# remain. Exits 77 (skipped) without lintian.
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
rm -rf "$scratch"
