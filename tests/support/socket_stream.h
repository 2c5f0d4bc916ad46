// A plain (unencrypted) Stream over one end of a socket pair, for tests of code that only
// needs a Stream. The other end is a raw socket that the test drives as the Mac.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/fd.h"
#include "base/stream.h"

namespace qv::test {

class SocketStream final : public Stream {
  public:
    SocketStream(UniqueFd fd, std::string peer) : fd_(std::move(fd)), peer_(std::move(peer)) {}
    Result<size_t> readSome(std::span<uint8_t> buffer) override;
    Result<void> write(std::span<const uint8_t> bytes) override;
    void close() override;
    bool peerHasEnded() override;
    bool hasUnreadInput() override;
    std::string peerAddress() const override { return peer_; }

  private:
    UniqueFd fd_;
    std::string peer_;
};

// The Mac's end of a pair: raw bytes in and out, with deadlines.
class PeerSocket {
  public:
    explicit PeerSocket(UniqueFd fd) : fd_(std::move(fd)) {}
    void send(const std::string& bytes);
    // Exactly n bytes, or fewer when the connection ends or the timeout passes.
    std::string receive(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the other side closed (end of stream) within the timeout; bytes that arrive
    // first are dropped.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Ends the connection, also while a copy of the descriptor lives on elsewhere: a child
    // that this process forks holds one between its fork and its exec, and without the
    // shutdown the agent's side would see no end until then.
    void close();

  private:
    UniqueFd fd_;
};

struct StreamPair {
    std::shared_ptr<SocketStream> agentSide;
    PeerSocket macSide;
};
StreamPair makeStreamPair(const std::string& peerAddress = "192.168.1.20:52114");

}  // namespace qv::test
