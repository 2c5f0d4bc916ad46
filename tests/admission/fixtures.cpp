/*
 * Listens on a loopback port and gives each accepted socket a thread of its own, which passes it
 * through the stranger log and acceptSecure and queues the outcome for next(). One mutex guards
 * both the list of threads and the queue of results. Destruction stops the accept loop first and
 * then waits for every connection thread.
 */
#include "tests/admission/fixtures.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "admission/secure_accept.h"

namespace qv::test {
namespace fs = std::filesystem;

// Without a coolDown from the caller, the listener's own is used.
SecureListener::SecureListener(const Identity& identity, PairedMacs& pairedMacs,
                               PairingCoolDown* coolDown, StrangerLog::Limits logLimits)
    : identity_(identity),
      pairedMacs_(pairedMacs),
      coolDown_(coolDown != nullptr ? *coolDown : ownCoolDown_),
      strangers_(kMostStrangers, kMostStrangersPerHost, kMostStrangersEnding, kStrangerEndingWait,
                 logLimits) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, so the kernel picks a free one; getsockname then reads it back into
    // address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_.valid() ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 1024) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("listen failed");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is already listening.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

SecureListener::~SecureListener() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends the accept that waits
    // Once this thread has ended nothing more is added to connections_, so the swap below takes
    // them all.
    acceptor_.join();
    std::vector<std::thread> connections;
    {
        // Held for the swap only: a connection thread needs the same mutex to deliver its result,
        // so joining under it would deadlock.
        std::lock_guard lock(mu_);
        connections.swap(connections_);
    }
    for (auto& t : connections)
        t.join();
}

void SecureListener::acceptLoop() {
    for (;;) {
        UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket.valid()) {
            // An interrupted call or a peer that left early ends only this attempt; any other
            // error ends the loop.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        int one = 1;
        setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mu_);
        // The socket moves into the thread; mutable lets it be moved on from there.
        connections_.emplace_back([this, s = std::move(socket)]() mutable {
            auto stream =
                acceptSecure(strangers_.admit(std::move(s)), identity_, pairedMacs_, coolDown_);
            // Taken only after the handshake, so a slow peer delays no other. Results therefore
            // queue in the order they finish, not the order of connecting.
            std::lock_guard lock(mu_);
            results_.push_back(std::move(stream));
            arrived_.notify_all();
        });
    }
}

// nullopt means that the time ran out; whatever acceptSecure returned, a null stream included,
// comes back as a result. Each result is handed out once.
std::optional<std::shared_ptr<Stream>> SecureListener::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!arrived_.wait_for(lock, timeout, [&] { return !results_.empty(); }))
        return std::nullopt;
    auto result = std::move(results_.front());
    results_.pop_front();
    return result;
}

}  // namespace qv::test
