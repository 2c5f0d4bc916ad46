#include "tests/support/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/fd.h"

namespace qv::test {
namespace {

Result<void> writeProcFile(const char* path, const std::string& text) {
    UniqueFd fd(open(path, O_WRONLY | O_CLOEXEC));
    if (!fd.valid())
        return Error::fromErrno(std::string("open ") + path, errno);
    if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return Error::fromErrno(std::string("write ") + path, errno);
    return {};
}

}  // namespace

Result<void> setLoopbackUp(bool up) {
    UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid())
        return Error::fromErrno("socket", errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0)
        return Error::fromErrno("get lo flags", errno);
    if (up)
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    else
        request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
    if (ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0)
        return Error::fromErrno("set lo flags", errno);
    return {};
}

Result<void> enterPrivateNetwork() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            return Error::fromErrno("unshare network", errno);
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return Error::fromErrno("unshare user and network", errno);
        if (auto r = writeProcFile("/proc/self/setgroups", "deny"); !r)
            return r;
        if (auto r = writeProcFile("/proc/self/uid_map",
                                   std::to_string(uid) + " " + std::to_string(uid) + " 1");
            !r)
            return r;
        if (auto r = writeProcFile("/proc/self/gid_map",
                                   std::to_string(gid) + " " + std::to_string(gid) + " 1");
            !r)
            return r;
    }
    // The kernel hands out local ports for outgoing connections from a range that holds the
    // agent's two fixed ports, so a test's own connect could take the audio port just before
    // the agent binds it. Kept out of that range, they are always free for the agent.
    if (auto r = writeProcFile("/proc/sys/net/ipv4/ip_local_reserved_ports", "53841-53842"); !r)
        return r;
    return setLoopbackUp(true);
}

}  // namespace qv::test
