#!/bin/bash
# scripts/jobs.sh: a job that ended is never signalled, even when its process id has been
# given to another process since; a job that runs is stopped and reaped. The reuse is made
# certain in a PID namespace of the test's own, by setting the number the kernel hands out
# next (as root a namespace alone; otherwise a user namespace too).
set -euo pipefail
if [ "${QV_JOBS_TEST_NAMESPACE:-}" != private ]; then
    flags=(--pid --fork --mount-proc)
    [ "$(id -u)" -eq 0 ] || flags+=(--user --map-root-user)
    QV_JOBS_TEST_NAMESPACE=private exec unshare "${flags[@]}" bash "$0" "$@"
fi
# shellcheck source=scripts/jobs.sh
. "$(dirname "$0")/../../scripts/jobs.sh"
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# A job that ends by itself, and is reaped by the shell.
sleep 0.1 &
ended=$!
sleep 0.5
! job_running "$ended" || fail "a job that ended still counts as running"

# Another process, not a job of this shell, gets the ended job's number.
other=$(
    echo $((ended - 1)) >/proc/sys/kernel/ns_last_pid
    sleep 30 >/dev/null 2>&1 &
    echo $!
)
[ "$other" = "$ended" ] || fail "the number was not reused ($other, not $ended)"
! job_running "$other" || fail "another shell's process counts as this shell's job"
stop_job "$ended"
kill -0 "$other" 2>/dev/null || fail "stop_job signalled the process that now has the number"
[ "$(cat "/proc/$other/comm")" = sleep ] || fail "process $other is not the sleep any more"
kill "$other"

# A job that runs: stopped with SIGTERM, then reaped.
sleep 30 &
running=$!
job_running "$running" || fail "a running job does not count as running"
stop_job "$running"
! job_running "$running" || fail "a stopped job still counts as running"
[ ! -e "/proc/$running" ] || fail "the stopped job was not reaped"

# A job that ignores SIGTERM: SIGKILL after the grace period.
bash -c 'trap "" TERM; sleep 30 & wait' &
stubborn=$!
sleep 0.2
stop_job "$stubborn"
[ ! -e "/proc/$stubborn" ] || fail "a job that ignores SIGTERM was not killed"
echo "ok"
