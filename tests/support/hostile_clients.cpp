#include "tests/support/hostile_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A TLS record header announcing a 512-byte handshake message, and the first bytes of a
// ClientHello: type 1, its length, version 3.3 and part of the random. The rest never
// comes.
constexpr std::string_view kClientHelloStart{
    "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"
    "0123456789abcdef0123456789abcdef",
    43};
constexpr std::string_view kGarbage{"GET / HTTP/1.1\r\nHost: pc\r\n\r\n"};

// The socket address of `host` (IPv4 or IPv6) and `port`, and its length.
std::pair<sockaddr_storage, socklen_t> socketAddress(const std::string& host, uint16_t port) {
    sockaddr_storage storage{};
    if (host.find(':') != std::string::npos) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(port);
        inet_pton(AF_INET6, host.c_str(), &address->sin6_addr);
        return {storage, sizeof(sockaddr_in6)};
    }
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address->sin_addr);
    return {storage, sizeof(sockaddr_in)};
}

// From `source` (of the host's family) when it is not empty.
UniqueFd connectTo(const std::string& host, uint16_t port, const std::string& source = "") {
    auto [address, length] = socketAddress(host, port);
    UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fd;
    if (!source.empty()) {
        auto [from, fromLength] = socketAddress(source, 0);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), fromLength) != 0)
            return UniqueFd();
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
        return UniqueFd();
    return fd;
}

void sendAll(int fd, std::string_view bytes) {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

}  // namespace

HostileClients::HostileClients(HostileClientsOptions options)
    : options_(std::move(options)), thread_([this] { run(); }) {}

HostileClients::~HostileClients() {
    stop_ = true;
    thread_.join();
}

void HostileClients::run() {
    std::vector<UniqueFd> stalled;
    std::vector<pollfd> polled;
    uint64_t opened = 0;
    const auto tick = std::chrono::microseconds(1000000 / std::max(1, options_.failedPerSecond));
    auto nextFailed = Clock::now();
    while (!stop_.load()) {
        // The agent ends a stalled connection by closing it (after its alert, for one that
        // sent a ClientHello start): whatever becomes readable has ended.
        polled.clear();
        for (const UniqueFd& fd : stalled)
            polled.push_back({fd.get(), POLLIN | POLLRDHUP, 0});
        if (!polled.empty() && ::poll(polled.data(), polled.size(), 0) > 0) {
            for (size_t i = polled.size(); i-- > 0;) {
                if (polled[i].revents != 0) {
                    stalled[i] = std::move(stalled.back());
                    stalled.pop_back();
                    ++stalledEnded_;
                }
            }
        }
        while (static_cast<int>(stalled.size()) < options_.stalled && !stop_.load()) {
            std::string source;
            if (options_.sources > 0) {
                const int n = static_cast<int>(opened % static_cast<uint64_t>(options_.sources));
                source = options_.sourcePrefix + std::to_string(1 + n);
            }
            UniqueFd fd = connectTo(options_.host, options_.port, source);
            if (!fd.valid()) {
                ++connectErrors_;
                break;  // tried again on the next round
            }
            if (opened++ % 2 == 1)
                sendAll(fd.get(), kClientHelloStart);
            stalled.push_back(std::move(fd));
        }
        stalledOpen_ = static_cast<int>(stalled.size());

        const auto now = Clock::now();
        while (options_.failedPerSecond > 0 && nextFailed <= now) {
            std::string source;
            if (options_.failedFromSources && options_.sources > 0) {
                const uint64_t n = failedSent_ % static_cast<uint64_t>(options_.sources);
                source = options_.sourcePrefix + std::to_string(1 + n);
            }
            UniqueFd fd = connectTo(options_.host, options_.port, source);
            if (fd.valid()) {
                sendAll(fd.get(), failedSent_ % 2 == 0 ? kGarbage : kClientHelloStart);
                ++failedSent_;
            } else {
                ++connectErrors_;
            }
            // Closed here: garbage fails the handshake at once, a cut one at its end.
            nextFailed += tick;
        }
        std::this_thread::sleep_until(std::min(nextFailed, Clock::now() + 20ms));
    }
    stalledOpen_ = 0;
}

}  // namespace qv::test
