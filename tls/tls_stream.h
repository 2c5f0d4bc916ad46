// The one TLS stream of the agent, on the control and the audio channel alike, and of the
// Mac's side in the client library (client/agent_connection.h).
//
// Thread contract: one thread may read while any number of others write (whole writes
// never interleave); close() may come from any thread at any time, and makes a read,
// write or handshake blocked in another thread fail promptly with "use of closed
// connection". Writes never raise SIGPIPE. The socket itself is closed only when the
// object goes, so no thread can ever wait on a reused descriptor number.
//
// Errors: the end of the stream is endOfStream() (base/stream.h), a deadline that passed
// "i/o timeout" (TimedOut), a close of this side "use of closed connection" (Closed). A
// failure OpenSSL reports reads "tls: <reason>" on the server's side and "<operation>:
// <reason>" (handshake, read, write) on the client's, as each side has always logged it.
// After any failure but a timeout or an end the stream is done with, except on the
// client's side for a write the socket refused: the agent may have sent its last bytes and
// closed, and the client still reads them, up to the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/stream.h"
#include "tls/crypto.h"

namespace qv {

class TlsStream final : public Stream {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Role { Server, Client };

    // Takes a connected TCP socket (made non-blocking here) and prepares TLS on it with
    // `settings`. Nothing is sent before handshake(). The socket is taken only on success:
    // after a failure it is still the caller's, to close when it is ready to.
    static Result<std::shared_ptr<TlsStream>> wrap(UniqueFd&& socket, SSL_CTX* settings, Role role);

    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    Result<void> handshake();

    // From `deadline` on, every read, write or handshake that would wait fails with
    // "i/o timeout". nullopt removes it. A change is seen by operations that start or wait
    // again after it.
    void setDeadline(std::optional<Clock::time_point> deadline);
    std::optional<Clock::time_point> deadline() const;

    // Reads what has come, up to buffer.size() bytes; never more than one TLS record
    // brought, so a 16 KiB buffer gets exactly the bytes of one of the peer's records.
    Result<size_t> readSome(std::span<uint8_t> buffer) override;
    Result<void> write(std::span<const uint8_t> bytes) override;
    // Sends the TLS closing alert when no write is half done, then shuts the socket down
    // in both directions.
    void close() override;
    // Looks at what has come without waiting: the closing alert, the end of TCP or a reset
    // mean ended; bytes that wait to be read, or nothing yet, do not.
    bool peerHasEnded() override;
    // Bytes of the peer's already in hand (read ahead from the socket, not yet returned).
    bool hasUnreadInput() override;
    std::string peerAddress() const override { return peer_; }

    // Ends this side's direction only: the TLS closing alert, sent as close() sends it, then
    // a TCP half-close. The peer's bytes can still be read; nothing may be written after it.
    // Any thread, like close().
    void closeWrite();

    // The certificate the peer presented in the handshake (null when it sent none, or
    // before the handshake). Any thread.
    X509Ptr peerCertificate();

  private:
    TlsStream(UniqueFd socket, SslPtr ssl, Role role);
    friend struct TlsSocketBio;

    enum class Op { Handshake, Read, Write };

    // Runs one SSL call until it succeeds or fails for good, waiting outside the lock.
    template <class Call>
    Result<size_t> run(Op op, Call call);
    Result<void> waitUntilReady(short events);
    Error failure(int sslError, Op op);
    // Sends the closing alert once, without waiting, when no write is half done.
    void sendCloseAlert();

    const UniqueFd socket_;
    const std::string peer_;
    const Role role_;
    std::mutex sslMu_;  // every SSL call, and the fields the socket BIO writes
    SslPtr ssl_;
    int ioErrno_ = 0;             // the last socket error seen by the BIO (under sslMu_)
    bool atEof_ = false;          // the peer ended its side of TCP (under sslMu_)
    bool fatal_ = false;          // a TLS error was raised; no more TLS calls (under sslMu_)
    bool handshakeDone_ = false;  // under sslMu_
    bool writing_ = false;        // a write is between its first and its last SSL call
    bool alertSent_ = false;      // the closing alert went out (under sslMu_)
    std::mutex writeMu_;          // whole writes, one at a time
    std::atomic<bool> closed_{false};
    std::atomic<int64_t> deadlineNs_;
};

}  // namespace qv
