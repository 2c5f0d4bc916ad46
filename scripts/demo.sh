#!/bin/bash
# Shows the whole product on a machine without a graphical session (a container, a VM, CI,
# root over ssh): starts a private headless desktop, runs the agent in it, plays the Mac with
# quorvane-probe, prints what each step showed, then serves real Macs until Ctrl-C.
#
#   scripts/demo.sh [--check] AGENT PROBE
#   scripts/demo.sh AGENT PROBE -- ARG...
#
# With arguments after "--" the agent runs once with them on the desktop instead (for
# example `test-display`), in the foreground, and the script ends with its exit status.
# The desktop: a private session bus with headless Mutter (one virtual monitor), PipeWire
# with WirePlumber and pipewire-pulse (a null sink), Xvfb for the tray and the pairing
# dialog, and, as root, Avahi in a network namespace of its own; its settings and
# configuration files are the tests' own (tests/desktop), so both start the same desktop.
# The agent and the probe keep their files in this run's own folder, never in ~/.config.
# --check runs the steps and stops; its exit status is 1 when a step failed. Every process
# started here is stopped by its own process id when the script ends.
set -euo pipefail

usage() {
    echo "usage: $0 [--check] AGENT PROBE" >&2
    echo "       $0 AGENT PROBE -- ARG..." >&2
    exit 2
}
check=0
if [ "${1:-}" = --check ]; then
    check=1
    shift
fi
[ $# -ge 2 ] || usage
agent=$(readlink -f "$1")
probe=$(readlink -f "$2")
shift 2
agent_args=()
if [ $# -gt 0 ]; then
    [ "$1" = -- ] && [ "$check" = 0 ] || usage
    shift
    agent_args=("$@")
fi
for program in "$agent" "$probe"; do
    [ -x "$program" ] || { echo "demo: $program is not a program" >&2; exit 2; }
done

# Short, so that the Unix socket paths under it fit.
dir=$(mktemp -d /tmp/qv-demo.XXXXXX)
chmod 700 "$dir"
pids=()     # every long-running process started here, in start order
netns=""    # Avahi's network namespace, when there is one
failures=0
host=127.0.0.1

say() { printf 'demo: %s\n' "$*"; }
# One line per step: "ok", "skip" or "FAILED", the step, what it showed.
report() {
    local status=$1 name=$2
    shift 2
    [ "$status" != FAILED ] || failures=$((failures + 1))
    printf '%-6s %-12s %s\n' "$status" "$name" "$*"
}

# shellcheck source=scripts/jobs.sh
. "$(dirname "$(readlink -f "$0")")/jobs.sh"

# The desktop's description, which the tests' support reads too.
desktop=$(dirname "$(readlink -f "$0")")/../tests/desktop
# setting KEY: its value in desktop.conf.
setting() {
    local value
    value=$(sed -n "s/^$1=//p" "$desktop/desktop.conf" | head -n 1)
    [ -n "$value" ] || { echo "demo: $desktop/desktop.conf has no $1" >&2; exit 1; }
    printf '%s' "$value"
}
# fill FILE NAME=VALUE...: the desktop's FILE with each @NAME@ replaced by its value.
fill() {
    local text pair
    text=$(cat "$desktop/$1")
    shift
    for pair in "$@"; do
        text=${text//"@${pair%%=*}@"/"${pair#*=}"}
    done
    printf '%s\n' "$text"
}

cleanup() {
    local status=$? i
    trap - EXIT INT TERM
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        stop_job "${pids[i]}"
    done
    [ -z "$netns" ] || ip netns del "$netns" 2>/dev/null || true
    if [ "$status" -ne 0 ] && [ "$check" = 1 ]; then
        say "logs kept in $dir"
    else
        rm -rf "$dir"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start LOG PROGRAM ARGS...: in a session of its own, so that Ctrl-C reaches only this
# script, which then stops everything in order.
start() {
    local log=$1
    shift
    setsid "$@" </dev/null >"$dir/$log" 2>&1 &
    pids+=($!)
}
last_pid() { echo "${pids[${#pids[@]} - 1]}"; }

# wait_until SECONDS COMMAND...: polls the command until it succeeds.
wait_until() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}

# A dbus-daemon with no service directories, so that nothing is started behind our back.
start_bus() {
    local name=$1 type=$2
    fill bus.conf TYPE="$type" SOCKET="$dir/$name" >"$dir/$name.conf"
    start "$name.log" dbus-daemon --config-file="$dir/$name.conf" --nofork --nopidfile
    wait_until 10 test -S "$dir/$name" || { say "dbus-daemon did not start"; exit 1; }
}
has_owner() {
    dbus-send --bus="$1" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$2" 2>/dev/null | grep -q 'boolean true'
}
fail_start() {
    say "$1 did not start:"
    tail -n 20 "$dir/$2" >&2 || true
    exit 1
}

base_env=(env -i "PATH=$PATH" LANG=C.UTF-8)
# A sanitizer build's options reach the programs (the tests run the demo with such builds).
for name in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS LSAN_OPTIONS; do
    [ -z "${!name:-}" ] || base_env+=("$name=${!name}")
done

# --- The desktop: session bus and headless Mutter ---
session_bus="unix:path=$dir/session-bus"
start_bus session-bus session
mkdir -p "$dir/mutter/xdg" "$dir/mutter/config/glib-2.0/settings" "$dir/mutter/cache" \
    "$dir/mutter/data" "$dir/home"
chmod 700 "$dir/mutter/xdg"
fill compositor.keyfile >"$dir/mutter/config/glib-2.0/settings/keyfile"
wayland_display=$(setting compositor.wayland-display)
wayland=(XDG_RUNTIME_DIR="$dir/mutter/xdg" WAYLAND_DISPLAY="$wayland_display")
read -r -a compositor_flags <<<"$(setting compositor.flags)"
start mutter.log "${base_env[@]}" HOME="$dir/home" "${wayland[@]}" \
    XDG_CONFIG_HOME="$dir/mutter/config" XDG_CACHE_HOME="$dir/mutter/cache" \
    XDG_DATA_HOME="$dir/mutter/data" GSETTINGS_BACKEND=keyfile NO_AT_BRIDGE=1 \
    DBUS_SESSION_BUS_ADDRESS="$session_bus" \
    mutter "${compositor_flags[@]}" --wayland-display="$wayland_display" \
    --virtual-monitor "$(setting compositor.virtual-monitor)"
mutter_ready() {
    test -S "$dir/mutter/xdg/$wayland_display" && has_owner "$session_bus" org.gnome.Mutter.RemoteDesktop &&
        has_owner "$session_bus" org.gnome.Mutter.DisplayConfig
}
wait_until 20 mutter_ready || fail_start "headless Mutter" mutter.log
wayland_env=("${base_env[@]}" HOME="$dir/home" "${wayland[@]}" DBUS_SESSION_BUS_ADDRESS="$session_bus")

# --- Sound: PipeWire, WirePlumber and pipewire-pulse with a null sink, on their own bus ---
pw=$dir/pw
mkdir -p "$pw/run" "$pw/home" "$pw/state" "$pw/config/pipewire/pipewire.conf.d"
chmod 700 "$pw/run"
# A sink made this way behaves like a sound card: muted, its monitor still carries the audio.
sink=$(setting sink.name)
{
    echo 'context.objects = ['
    fill null-sink.conf NAME="$sink" PRIORITY="$(setting sink.priority)"
    echo ']'
} >"$pw/config/pipewire/pipewire.conf.d/10-sink.conf"
start_bus sound-bus session
pw_env=(env -i "PATH=$PATH" LC_ALL=C HOME="$pw/home" XDG_RUNTIME_DIR="$pw/run"
    PIPEWIRE_RUNTIME_DIR="$pw/run" PULSE_RUNTIME_PATH="$pw/run/pulse"
    XDG_CONFIG_HOME="$pw/config" XDG_STATE_HOME="$pw/state"
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/sound-bus")
start pipewire.log "${pw_env[@]}" pipewire
wait_until 10 test -S "$pw/run/pipewire-0" || fail_start PipeWire pipewire.log
start wireplumber.log "${pw_env[@]}" wireplumber
start pipewire-pulse.log "${pw_env[@]}" pipewire-pulse
pulse_server="unix:$pw/run/pulse/native"
pulse_env=(env -i "PATH=$PATH" LC_ALL=C HOME="$pw/home" PULSE_SERVER="$pulse_server")
sink_ready() { [ "$("${pulse_env[@]}" pactl get-default-sink 2>/dev/null)" = "$sink" ]; }
wait_until 20 sink_ready || fail_start "the sound server" wireplumber.log

# --- Xvfb, for the tray and the pairing dialog, on the first free display ---
setsid Xvfb -displayfd 3 -nolisten tcp -screen 0 "$(setting xvfb.screen)" \
    3>"$dir/xvfb.display" </dev/null >"$dir/xvfb.log" 2>&1 &
pids+=($!)
wait_until 10 grep -qs '[0-9]' "$dir/xvfb.display" || fail_start Xvfb xvfb.log
display=":$(tr -dc 0-9 <"$dir/xvfb.display")"
x_env=("${base_env[@]}" HOME="$dir/home" DISPLAY="$display")

# --- Avahi, as root only: it needs a network namespace of its own for its fixed paths ---
system_bus="unix:path=$dir/no-system-bus"  # nothing listens: the agent says why, runs on
discovery_skipped=""
if [ "$(id -u)" -ne 0 ]; then
    discovery_skipped="a private Avahi daemon needs a network namespace, which only root makes"
elif ! command -v avahi-daemon >/dev/null || ! command -v avahi-browse >/dev/null; then
    discovery_skipped="avahi-daemon or avahi-browse is not installed"
elif ! ip netns add "qv-demo-$$" 2>"$dir/netns.err"; then
    discovery_skipped="ip netns add failed: $(head -n 1 "$dir/netns.err")"
else
    netns="qv-demo-$$"
    ip -n "$netns" link set lo up
    start_bus avahi-bus system
    fill avahi-daemon.conf HOST_NAME=quorvane-demo >"$dir/avahi-daemon.conf"
    # ip, unshare and sh each exec the next, so the recorded pid is the daemon's own.
    start avahi.log env -i "PATH=$PATH" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/avahi-bus" \
        ip netns exec "$netns" unshare --mount --propagation private sh -c \
        'mount -t tmpfs -o mode=0755 qv-demo-run /run && mkdir /run/avahi-daemon &&
         exec avahi-daemon --file="$1" --no-drop-root --no-chroot' sh "$dir/avahi-daemon.conf"
    avahi_running() {
        dbus-send --bus="unix:path=$dir/avahi-bus" --print-reply --dest=org.freedesktop.Avahi / \
            org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'
    }
    if wait_until 15 avahi_running; then
        system_bus="unix:path=$dir/avahi-bus"
    else
        discovery_skipped="the private avahi-daemon did not start (see $dir/avahi.log)"
    fi
fi
say "desktop up: headless Mutter, PipeWire (sink $sink), Xvfb $display${netns:+, Avahi in network namespace $netns}"

# The agent's files stay in this run's folder.
mkdir -p "$dir/agent/config" "$dir/agent/home" "$dir/agent/tmp" "$dir/agent/run"
chmod 700 "$dir/agent/run"
agent_env=("${base_env[@]}" HOME="$dir/agent/home" XDG_CONFIG_HOME="$dir/agent/config"
    XDG_RUNTIME_DIR="$dir/agent/run" TMPDIR="$dir/agent/tmp" DISPLAY="$display" GDK_BACKEND=x11
    NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS="$session_bus" DBUS_SYSTEM_BUS_ADDRESS="$system_bus"
    PULSE_SERVER="$pulse_server")

if [ ${#agent_args[@]} -gt 0 ]; then
    say "running the agent with: ${agent_args[*]}"
    status=0
    "${agent_env[@]}" "$agent" "${agent_args[@]}" || status=$?
    exit "$status"
fi

# --- A Wayland window that shows what is typed ---
start wev.log "${wayland_env[@]}" stdbuf -oL wev
wait_until 10 grep -qs 'xdg_surface] configure:' "$dir/wev.log" || fail_start wev wev.log

# --- The agent ---
start agent.log "${agent_env[@]}" "$agent"
agent_pid=$(last_pid)
agent_listening() {
    job_running "$agent_pid" || return 2
    grep -qs ' Quorvane agent listening on 53841$' "$dir/agent.log"
}
status=0
wait_until 30 agent_listening || status=$?
if [ "$status" -ne 0 ]; then
    report FAILED agent "not listening on 53841; its log:"
    sed 's/^/    /' "$dir/agent.log"
    exit 1
fi
identity=$(sed -n 's/^.* identity \([0-9a-f]\{16\}\).*$/\1/p' "$dir/agent.log" | head -n 1)
report ok agent "listening on 53841 (identity ${identity:-?}, files in $dir/agent/config)"

# --- The Mac: quorvane-probe with its own files ---
mkdir -p "$dir/probe/config" "$dir/probe/home"
probe_env=("${base_env[@]}" HOME="$dir/probe/home" XDG_CONFIG_HOME="$dir/probe/config")
run_probe() { timeout 60 "${probe_env[@]}" "$probe" "$@"; }

# Discovery, seen from inside the daemon's network namespace.
if [ -n "$discovery_skipped" ]; then
    report skip discovery "$discovery_skipped"
else
    browse() {
        browsed=$(timeout 5 env DBUS_SYSTEM_BUS_ADDRESS="$system_bus" ip netns exec "$netns" \
            avahi-browse -rpt _quorvane-linux._tcp 2>/dev/null | grep '^=' | head -n 1 || true)
        [ -n "$browsed" ]
    }
    # The daemon announces a service after about a second of probing.
    browsed=""
    if wait_until 10 browse; then
        IFS=';' read -r _ _ _ name _ _ _ address port txt <<<"$browsed"
        report ok discovery "avahi-browse resolved \"$name\" at $address:$port, TXT $txt"
    else
        report FAILED discovery "avahi-browse found no _quorvane-linux._tcp service; the agent" \
            "said: $(grep -s 'mDNS' "$dir/agent.log" | head -n 1)"
    fi
fi

# The pairing dialog on the Xvfb display: the code it shows, then Allow (Return).
dialog_window() {
    timeout 20 "${x_env[@]}" xdotool search --sync --onlyvisible --name '^Quorvane$' 2>/dev/null |
        head -n 1
}
dialog_code() {
    local pid
    pid=$("${x_env[@]}" xdotool getwindowpid "$1" 2>/dev/null) || return 0
    tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | sed -n 's/.*<big><b>\([0-9 ]*\)<\/b><\/big>.*/\1/p' |
        head -n 1
}
press() { "${x_env[@]}" xdotool windowfocus --sync "$1" key "$2"; }

run_probe pair "$host" --name "Demo probe" >"$dir/pair.out" 2>&1 &
pair_pid=$!
window=$(dialog_window || true)
shown=""
if [ -n "$window" ]; then
    shown=$(dialog_code "$window")
    press "$window" Return || true
fi
pair_status=0
wait "$pair_pid" || pair_status=$?
printed=$(sed -n 's/^pairing code: //p' "$dir/pair.out")
if [ "$pair_status" -eq 0 ] && [ -n "$printed" ] && [ "$printed" = "$shown" ]; then
    report ok pair "the dialog showed $shown, the probe printed $printed; Allow pressed with xdotool"
elif [ -z "$window" ]; then
    report FAILED pair "no pairing dialog appeared on $display: $(tr '\n' ' ' <"$dir/pair.out")"
else
    report FAILED pair "dialog showed \"$shown\", probe printed \"$printed\": $(tr '\n' ' ' <"$dir/pair.out")"
fi

if out=$(run_probe info "$host" 2>&1); then
    report ok info "$(echo "$out" | paste -sd ';' - | sed 's/;/; /g')"
else
    report FAILED info "$out"
fi

# What the Wayland window received: key presses told apart by serial (a key may be printed
# once per keyboard object), each followed by a line with its text.
typed_text() {
    awk '
        /wl_keyboard\] key: serial: / {
            serial = $0; sub(/.*serial: /, "", serial); sub(/;.*/, "", serial)
            take = !(serial in seen) && / state: 1 /; seen[serial] = 1; next
        }
        take && /utf8: / { t = $0; sub(/.*utf8: \047/, "", t); sub(/\047$/, "", t); text = text t }
        { take = 0 }
        END { printf "%s", text }' "$dir/wev.log"
}
sentence="Hello from the Mac, 1+1=2!"
typed_is() { [ "$(typed_text)" = "$1" ]; }
if out=$(run_probe type "$host" "$sentence" 2>&1) && wait_until 10 typed_is "$sentence"; then
    report ok type "the Wayland window received \"$(typed_text)\""
else
    report FAILED type "${out:+$out; }the Wayland window received \"$(typed_text)\""
fi

# Clipboard from the Mac: pasted by wl-paste while the probe's session holds it.
paste_is() { [ "$(timeout 5 "${wayland_env[@]}" wl-paste --no-newline 2>/dev/null)" = "$1" ]; }
mac_text="copied on the Mac"
run_probe clip-send "$host" "$mac_text" --seconds 6 >"$dir/clip-send.out" 2>&1 &
send_pid=$!
if wait_until 6 paste_is "$mac_text"; then
    report ok clip-send "wl-paste on the PC gave \"$mac_text\""
else
    report FAILED clip-send "wl-paste on the PC did not give \"$mac_text\": $(tr '\n' ' ' <"$dir/clip-send.out")"
fi
wait "$send_pid" || true

# Clipboard from the PC: wl-copy while the probe watches.
pc_text="copied on the PC"
run_probe clip-watch "$host" --seconds 8 >"$dir/clip-watch.out" 2>&1 &
watch_pid=$!
connections() { grep -cs 'client connected' "$dir/agent.log" || true; }
before=$(connections)
more_connections() { [ "$(connections)" -gt "$before" ]; }
wait_until 5 more_connections || true
sleep 1.5  # a session's first moments: what the clipboard held before it is not sent
start wl-copy.log "${wayland_env[@]}" wl-copy --foreground "$pc_text"
copy_pid=$(last_pid)
if wait_until 6 grep -qsF "\"$pc_text\"" "$dir/clip-watch.out"; then
    report ok clip-watch "the probe received \"$pc_text\" from wl-copy on the PC"
else
    report FAILED clip-watch "the probe did not receive \"$pc_text\": $(tr '\n' ' ' <"$dir/clip-watch.out")"
fi
stop_job "$copy_pid"
wait "$watch_pid" || true

# Audio: a 440 Hz tone played into the sink while the probe records.
perl -e 'for my $i (0 .. 48000 * 5 - 1) { my $v = 0.5 * sin(2 * 3.14159265358979 * 440 * $i / 48000);
             print pack("f<f<", $v, $v) }' >"$dir/tone.raw"
start pacat.log "${pulse_env[@]}" pacat --playback --raw --format=float32le --rate=48000 \
    --channels=2 --device="$sink" "$dir/tone.raw"
tone_pid=$(last_pid)
if out=$(run_probe record "$host" --seconds 2 --out "$dir/heard.wav" 2>&1); then
    level=$(echo "$out" | sed -n 's/^level: //p')
    hz=$(echo "$out" | sed -n 's/^main frequency: //p')
    if echo "$hz" | grep -q '^4[34][0-9]'; then
        report ok record "played 440 Hz into $sink; the probe heard $level, main frequency $hz"
    else
        report FAILED record "played 440 Hz; the probe heard $level, main frequency $hz"
    fi
else
    report FAILED record "$out"
fi
stop_job "$tone_pid"

if [ "$check" = 1 ]; then
    if [ "$failures" -ne 0 ]; then
        say "$failures step(s) failed"
        # The kept logs go with the machine they are on (a throw-away root, a CI runner), so
        # the agent's own account is shown here.
        if ! job_running "$agent_pid"; then
            ended=0
            wait "$agent_pid" 2>/dev/null || ended=$?
            if [ "$ended" -gt 128 ]; then
                say "the agent is no longer running: ended by signal $((ended - 128))"
            else
                say "the agent is no longer running: exited with status $ended"
            fi
        fi
        say "the agent's log ends:"
        tail -n 40 "$dir/agent.log" | sed 's/^/    /'
        exit 1
    fi
    say "every step worked"
    exit 0
fi

# --- Serving real Macs until Ctrl-C ---
addresses=$(hostname -I 2>/dev/null | tr ' ' '\n' | grep -v '^$' | grep -v ':' | paste -sd ' ' - || true)
cat <<EOF

The agent keeps running (pid $agent_pid), on ports 53841 (control) and 53842 (audio) of
${addresses:-the addresses of this machine} and 127.0.0.1, with its files in $dir/agent/config.

Pair a Mac: give Quorvane on the Mac one of the addresses above (the demo's Avahi answers
only inside its own network namespace, so the Mac does not find this PC by itself).
Pair a probe from another machine:
    quorvane-probe pair ADDRESS --name "My laptop"      (ADDRESS: one of the above)
    quorvane-probe info ADDRESS
From another shell on this machine (a private config, so your own pairings stay apart):
    XDG_CONFIG_HOME=\$(mktemp -d) $probe pair 127.0.0.1
The pairing dialog opens on the demo's X display $display: this script asks you here
whether to allow it. Ctrl-C stops the agent and the desktop.

EOF
# The agent's log as it grows, and each pairing dialog put to the terminal.
setsid tail -n 0 -f "$dir/agent.log" &
pids+=($!)
while job_running "$agent_pid"; do
    window=$(timeout 1 "${x_env[@]}" xdotool search --onlyvisible --name '^Quorvane$' 2>/dev/null |
        head -n 1 || true)
    if [ -z "$window" ]; then
        sleep 0.5
        continue
    fi
    code=$(dialog_code "$window")
    answer=n
    if [ -t 0 ]; then
        read -r -p "demo: allow the pairing with code ${code:-?}? [y/N] " answer || answer=n
    else
        say "a pairing dialog (code ${code:-?}) is open; no terminal to ask, so Don't Allow"
    fi
    case "$answer" in
        y | Y | yes) press "$window" Return || true ;;
        *) press "$window" Escape || true ;;
    esac
    # Until this dialog has gone.
    wait_until 10 sh -c '! "$@" xdotool search --onlyvisible --name "^Quorvane\$" >/dev/null 2>&1' \
        sh "${x_env[@]}" || true
done
say "the agent ended; its log is above"
exit 1
