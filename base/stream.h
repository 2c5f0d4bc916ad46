// A byte stream to one peer: what the control and audio channels run on.
//
// The agent's streams are TLS connections (tls/tls_stream.h). The contract every
// implementation keeps: one thread may read while other threads write; close() may be
// called from any thread, any number of times, and makes a read or write blocked in
// another thread fail promptly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace qv {

// Shared from the agent's tasks; the store of pairings keeps a weak reference to each
// connection it authenticated, to close it when the pairing is forgotten.
class Stream : public std::enable_shared_from_this<Stream> {
  public:
    virtual ~Stream() = default;

    // Reads at least one byte into `buffer` and returns how many. The end of the stream
    // is endOfStream().
    virtual Result<size_t> readSome(std::span<uint8_t> buffer) = 0;

    // Writes all of `bytes` as one write; returns once they have been handed to the system.
    virtual Result<void> write(std::span<const uint8_t> bytes) = 0;

    virtual void close() = 0;

    // True when the peer has already ended its side, or the connection has failed, as far
    // as can be seen without waiting; for a peer that is expected to stay silent meanwhile.
    virtual bool peerHasEnded() = 0;

    // True when more of the peer's bytes are already here, so that a read would return at
    // once; a reader may merge what is backed up while this holds. False when it cannot
    // tell.
    virtual bool hasUnreadInput() { return false; }

    // The peer as "host:port" ("[host]:port" for IPv6).
    virtual std::string peerAddress() const = 0;
};

// The message of the error for an end of stream before any requested byte arrived.
inline constexpr const char* kEndOfStream = "EOF";
// ... and for an end of stream after part of the requested bytes had arrived.
inline constexpr const char* kUnexpectedEndOfStream = "unexpected EOF";

// The errors themselves, with their kinds: what every Stream returns at the end.
inline Error endOfStream() {
    return Error(kEndOfStream, ErrorKind::EndOfStream);
}
inline Error unexpectedEndOfStream() {
    return Error(kUnexpectedEndOfStream, ErrorKind::UnexpectedEndOfStream);
}

// Reads exactly buffer.size() bytes. An end of stream before the first byte is
// endOfStream(), after some bytes unexpectedEndOfStream(); other errors are returned
// unchanged.
Result<void> readExact(Stream& stream, std::span<uint8_t> buffer);

}  // namespace qv
