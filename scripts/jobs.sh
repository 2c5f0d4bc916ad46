# shellcheck shell=bash
# Sourced by the scripts that start processes in the background and stop them again.
#
# A process is known by the shell's own list of its jobs, never by /proc: once the shell has
# reaped a child that ended, its process id is free, and on a busy machine another process
# (a test running beside the script, a user's program) may have it within seconds. A signal
# sent by that number would reach the wrong process.

# job_running PID: whether PID is a job of this shell that still runs (or has ended but
# is not reaped yet, so that its number is still its own).
job_running() { jobs -rp | grep -qx "$1"; }

# stop_job PID: SIGTERM, up to five seconds, then SIGKILL; reaped afterwards. Nothing is
# sent to a job that has already ended.
stop_job() {
    local pid=$1 _
    if job_running "$pid"; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 100); do
            job_running "$pid" || break
            sleep 0.05
        done
        if job_running "$pid"; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    wait "$pid" 2>/dev/null || true
}
