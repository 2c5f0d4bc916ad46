/*
 * Joins two sockets so that a test can drive code written for a Stream from the other end.
 * makeStreamPair builds both ends: SocketStream reports failures as errors, while PeerSocket just
 * stops and returns what it has. Closing either end shuts the connection down, which the other end
 * then sees as the end of its input.
 */
#include "tests/support/socket_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace qv::test {

Result<size_t> SocketStream::readSome(std::span<uint8_t> buffer) {
    for (;;) {
        ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (n > 0)
            return static_cast<size_t>(n);
        if (n == 0)
            return endOfStream();
        if (errno != EINTR)
            return Error::fromErrno("read", errno);
    }
}

Result<void> SocketStream::write(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed peer into an error instead of a SIGPIPE, which by default would end the test
        // process.
        ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error::fromErrno("write", errno);
        done += static_cast<size_t>(n);
    }
    return {};
}

bool SocketStream::peerHasEnded() {
    char byte;
    const ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // No data yet (EAGAIN) or an interrupted call says nothing about the end; other errors count
    // as one. MSG_PEEK leaves a waiting byte for the next read.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool SocketStream::hasUnreadInput() {
    char byte;
    return ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Shuts down but keeps the descriptor open, so a readSome blocked in another thread wakes with the
// end of the stream and the number cannot be reused under it.
void SocketStream::close() {
    ::shutdown(fd_.get(), SHUT_RDWR);
}

void PeerSocket::close() {
    if (fd_.valid())
        ::shutdown(fd_.get(), SHUT_RDWR);
    fd_.reset();
}

void PeerSocket::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string PeerSocket::receive(size_t n, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        // The time left is worked out anew on each pass, so data that trickles in cannot stretch
        // the wait beyond the timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[65536];
        // Asks for no more than is still missing, so later bytes stay in the socket for the next
        // receive.
        ssize_t got = ::recv(fd_.get(), buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

bool PeerSocket::waitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[4096];
        ssize_t got = ::recv(fd_.get(), buf, sizeof buf, 0);
        // An error such as a connection reset counts as closed too.
        if (got <= 0)
            return true;
    }
}

StreamPair makeStreamPair(const std::string& peerAddress) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    return {std::make_shared<SocketStream>(UniqueFd(fds[0]), peerAddress),
            PeerSocket(UniqueFd(fds[1]))};
}

}  // namespace qv::test
