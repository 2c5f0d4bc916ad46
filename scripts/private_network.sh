#!/bin/bash
# Runs a command in a network namespace of its own with only the loopback interface up (as
# root a namespace alone; otherwise a user namespace too, which gives the right to bring the
# interface up), for the checks that start the agent on its fixed ports. There the agent's
# ports are free, and they are kept out of the range the kernel takes local ports from for
# outgoing connections: elsewhere any connection on the machine (the probe's own, another
# program's) may hold 53842 just when the agent binds it, and the agent then runs without
# an audio channel, as one Debian 13 check on the machine's own network showed.
#   scripts/private_network.sh COMMAND [ARG...]
set -euo pipefail
if [ "${QV_IN_PRIVATE_NETWORK:-}" != yes ]; then
    flags=(--net)
    [ "$(id -u)" -eq 0 ] || flags+=(--map-root-user)
    QV_IN_PRIVATE_NETWORK=yes exec unshare "${flags[@]}" bash "$0" "$@"
fi
ip link set lo up
echo 53841-53842 >/proc/sys/net/ipv4/ip_local_reserved_ports
exec "$@"
