#!/bin/bash
# Builds and tests this clone on another Debian release from any Debian host: makes a fresh
# root of that release from Debian's own packages, copies the source into it, and there
# installs the test packages (scripts/setup.sh test), builds the default preset (warnings are
# errors) with each file compiled on its own, runs its tests and then `scripts/run.sh --check`
# (in a network of its own, as the tests run the agent: scripts/private_network.sh). Exits
# non-zero when a step fails.
#   scripts/debian_release.sh SUITE     (as root, or through sudo)
# SUITE: trixie (Debian 13, with its updates and security updates: scripts/debian13.sh),
# testing or unstable (the newest GNOME: scripts/newest.sh). The last two move every day.
#
# The root runs in namespaces of its own: a private mount namespace, in which the root is a
# mount point of its own (`ip netns`, which the tests use, needs that) with /proc, /sys, /dev
# and a fresh /run, /tmp and /dev/shm; and a PID namespace, so that when the steps end, or
# this script is stopped, the kernel ends whatever they left behind, and unmounts everything
# with the last of them. No package starts a service: policy-rc.d refuses before the first
# package is installed, since the root shares the host's network.
#
# Kept outside the clone, under QV_DEBIAN_CACHE (default /var/cache/quorvane-agent) in a
# folder per release (debian13, testing, unstable; QV_DEBIAN13_CACHE still names trixie's),
# each remade when missing: the bootstrapped root as a tarball (for testing and unstable
# also when it is a day old), the downloaded packages, and a compiler cache (QV_CCACHE=0
# builds without it, as in scripts/test.sh). The root itself is made anew for every run and
# removed after it. QV_DEBIAN_ASAN_TESTS=REGEX also builds the asan preset there and runs its
# tests whose names match.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/jobs.sh
. scripts/jobs.sh

suite=${1:-}
case "$suite" in
    # The stable release: what its machines have, updates and security updates included.
    trixie) label=debian13 suites="trixie trixie-updates" security=trixie-security moving=0 ;;
    # Releases that move every day. The Valid-Until of their Release files is a week ahead of
    # the archive's last run, which a mirror's snapshot can be past; and bookworm's
    # debootstrap knows no suite after trixie, which the unstable script serves.
    testing | unstable) label=$suite suites=$suite security='' moving=1 ;;
    *)
        echo "usage: $0 trixie|testing|unstable" >&2
        exit 2
        ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=QV_DEBIAN_CACHE,QV_DEBIAN13_CACHE,QV_DEBIAN_MIRROR,QV_CCACHE,QV_DEBIAN_ASAN_TESTS \
        bash "$0" "$@"
fi
say() { printf '%s: %s\n' "$label" "$*" >&2; }
command -v debootstrap >/dev/null || {
    say "debootstrap is missing (scripts/setup.sh test installs it)"
    exit 2
}

cache=${QV_DEBIAN_CACHE:-/var/cache/quorvane-agent}/$label
[ "$suite" != trixie ] || cache=${QV_DEBIAN13_CACHE:-$cache}
mirror=${QV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
base=$cache/$suite-minbase.tar
mkdir -p "$cache/apt-archives/partial" "$cache/ccache" "$cache/runs"
elapsed() { awk -v from="$1" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.0f", to - from }'; }

# One run at a time: the runs share the package and compiler caches, and every root left in
# runs/ while the lock is held is what a killed run could not remove.
exec 9>"$cache/lock"
flock -n 9 || { say "waiting for the run before this one to end"; flock 9; }
rm -rf "${cache:?}"/runs/*

# The bootstrapped root, made once (for a moving release, once a day): debootstrap takes
# about a minute, unpacking its tarball seconds. Its packages stay in the package cache,
# which makes a missing tarball cheaper.
if [ "$moving" = 1 ] && [ -n "$(find "$base" -mmin +1440 2>/dev/null)" ]; then
    rm -f "$base"
fi
if [ ! -s "$base" ]; then
    from=$EPOCHREALTIME
    say "bootstrapping Debian $suite from $mirror"
    made=$(mktemp -d "$cache/runs/bootstrap.XXXXXX")
    script=()
    [ "$moving" = 0 ] || script=(/usr/share/debootstrap/scripts/sid)
    debootstrap --variant=minbase --include=ca-certificates --cache-dir="$cache/apt-archives" \
        "$suite" "$made" "$mirror" "${script[@]}" >"$made.log" 2>&1 || {
        tail -n 30 "$made.log" >&2
        exit 1
    }
    tar -C "$made" --numeric-owner -cf "$base.part" .
    mv "$base.part" "$base"
    rm -rf "$made" "$made.log"
    say "bootstrapped in $(elapsed "$from") s"
fi

run=$(mktemp -d "$cache/runs/run.XXXXXX")
root=$run/root
ns_pid=
cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    # The namespace's first process, killed by this script's child (unshare --kill-child);
    # the kernel then ends everything else in it.
    if [ -n "$ns_pid" ] && job_running "$ns_pid"; then
        { kill "$ns_pid" 2>/dev/null && wait "$ns_pid" 2>/dev/null; } || true
    fi
    local from=$EPOCHREALTIME
    rm -rf "$run"
    say "root removed in $(elapsed "$from") s"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

from=$EPOCHREALTIME
mkdir "$root"
tar -C "$root" -xf "$base"
# The bootstrap was made in a folder of mktemp's (0700), whose mode the archive keeps for its
# top: as the root's "/", it would let no other user reach any path, as no real root does.
chmod 0755 "$root"
# Before any package is installed: a package's service would start in the host's network.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
# The root is thrown away after the run: dpkg need not sync every file it writes.
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/qv-unsafe-io"
printf 'Acquire::Retries "3";\nAcquire::Languages "none";\n' >"$root/etc/apt/apt.conf.d/80qv-apt"
[ "$moving" = 0 ] ||
    echo 'Acquire::Check-Valid-Until "false";' >>"$root/etc/apt/apt.conf.d/80qv-apt"
# The release as one of its machines has it.
rm -f "$root/etc/apt/sources.list"
cat >"$root/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: $suites
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
if [ -n "$security" ]; then
    cat >>"$root/etc/apt/sources.list.d/debian.sources" <<EOF

Types: deb
URIs: ${mirror%/debian}/debian-security
Suites: $security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The clone's source as it is, without its build folders and its history.
mkdir "$root/src"
tar -C . --exclude=./.git --exclude=./build --exclude='./build-*' -cf - . | tar -C "$root/src" -xf -
mkdir -p "$root/var/cache/ccache"
say "root ready in $(elapsed "$from") s"

# The steps inside the root. A failed build ends them; failed tests do not stop the check.
# shellcheck disable=SC2016  # expanded inside the root
steps='
set -u
cd /src
step() {
    local name=$1 from=$EPOCHREALTIME status=0
    shift
    echo "=== $QV_LABEL: $name" >&2
    "$@" || status=$?
    awk -v label="$QV_LABEL" -v name="$name" -v from="$from" -v to="$EPOCHREALTIME" \
        -v s="$status" "BEGIN {
        printf \"%s: %s took %.0f s%s\n\", label, name, to - from, s ? \" (FAILED)\" : \"\" }" >&2
    return "$status"
}
# Each file compiled on its own, as a packager builds: a file that does not include what it
# uses fails here, though the unity build of the presets would hide it.
build() {
    cmake --preset default -DCMAKE_UNITY_BUILD=OFF >/dev/null && cmake --build --preset default
}
step "setup" bash scripts/setup.sh test || exit 1
if [ "${QV_CCACHE:-1}" != 0 ]; then
    export CCACHE_DIR=/var/cache/ccache CCACHE_BASEDIR=/src CCACHE_MAXSIZE=2G
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
echo "$QV_LABEL: $(. /etc/os-release; echo "$PRETTY_NAME"), $(g++ --version | head -n 1)" >&2
step "default build" build || exit 1
failed=0
step "default test" ctest --preset default || failed=1
step "run.sh --check" bash scripts/private_network.sh bash scripts/run.sh --check || failed=1
# On request, the tests of the ASan+UBSan preset whose names match QV_DEBIAN_ASAN_TESTS.
if [ -n "$QV_DEBIAN_ASAN_TESTS" ]; then
    step "asan configure" cmake --preset asan >/dev/null && step "asan build" cmake --build --preset asan &&
        step "asan test" ctest --preset asan -R "$QV_DEBIAN_ASAN_TESTS" || failed=1
fi
exit "$failed"
'
# shellcheck disable=SC2016  # expanded inside the namespace
unshare --mount --pid --fork --kill-child --propagation private bash -c '
    set -e
    r=$1 cache=$2
    shift 2
    mount --bind "$r" "$r"
    mount -t proc proc "$r/proc"
    mount --rbind /sys "$r/sys"
    mount --rbind /dev "$r/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$r/dev/shm"
    mount -t tmpfs -o mode=755 tmpfs "$r/run"
    mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
    mount --bind "$cache/apt-archives" "$r/var/cache/apt/archives"
    mount --bind "$cache/ccache" "$r/var/cache/ccache"
    # The first process of the PID namespace (this shell, or the shell of the steps it
    # becomes) reaps what the steps leave to it, and its end ends the rest.
    chroot "$r" "$@"
' "$label" "$root" "$cache" \
    env -i HOME=/root LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    QV_CCACHE="${QV_CCACHE:-1}" QV_LABEL="$label" QV_DEBIAN_ASAN_TESTS="${QV_DEBIAN_ASAN_TESTS:-}" \
    bash -c "$steps" &
ns_pid=$!
status=0
wait "$ns_pid" || status=$?
ns_pid=
exit "$status"
