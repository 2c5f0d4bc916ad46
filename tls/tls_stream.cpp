#include "tls/tls_stream.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>

#include "base/deadline.h"
#include "base/format.h"

namespace qv {

namespace {

constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();
Error closedError() {
    return Error("use of closed connection", ErrorKind::Closed);
}
Error timeoutError() {
    return Error("i/o timeout", ErrorKind::TimedOut);
}

}  // namespace

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a connection the
// peer has reset. This one sends with MSG_NOSIGNAL and reports to the stream what the
// socket said. It runs only inside SSL calls, so always under the stream's sslMu_.
struct TlsSocketBio {
    static TlsStream& stream(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

    static int write(BIO* bio, const char* data, int length) {
        BIO_clear_retry_flags(bio);
        TlsStream& s = stream(bio);
        // MSG_EOR keeps each record in a socket buffer of its own. The kernel checks a
        // socket's unsent limit (TCP_NOTSENT_LOWAT, the audio channel's) only when a write
        // needs a new buffer, and otherwise appends to the unsent one before it, up to half
        // the peer's window: behind a peer that reads nothing, tens of kilobytes.
        ssize_t n =
            ::send(s.socket_.get(), data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_EOR);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            BIO_set_retry_write(bio);
        } else {
            s.ioErrno_ = errno;
        }
        return -1;
    }

    static int read(BIO* bio, char* data, int length) {
        BIO_clear_retry_flags(bio);
        TlsStream& s = stream(bio);
        ssize_t n = ::recv(s.socket_.get(), data, static_cast<size_t>(length), 0);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0) {
            s.atEof_ = true;
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            BIO_set_retry_read(bio);
        } else {
            s.ioErrno_ = errno;
        }
        return -1;
    }

    static long control(BIO* bio, int command, long, void*) {
        switch (command) {
            case BIO_CTRL_FLUSH:
                return 1;  // nothing is buffered here
            case BIO_CTRL_EOF:
                return stream(bio).atEof_ ? 1 : 0;
            default:
                return 0;
        }
    }

    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static const BIO_METHOD* method() {
        static const std::unique_ptr<BIO_METHOD, decltype(&BIO_meth_free)> m = [] {
            std::unique_ptr<BIO_METHOD, decltype(&BIO_meth_free)> made(
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvane socket"),
                &BIO_meth_free);
            if (made) {
                BIO_meth_set_write(made.get(), &TlsSocketBio::write);
                BIO_meth_set_read(made.get(), &TlsSocketBio::read);
                BIO_meth_set_ctrl(made.get(), &TlsSocketBio::control);
                BIO_meth_set_create(made.get(), &TlsSocketBio::create);
            }
            return made;
        }();
        return m.get();
    }
};

Result<std::shared_ptr<TlsStream>> TlsStream::wrap(UniqueFd&& socket, SSL_CTX* settings,
                                                   Role role) {
    int flags = fcntl(socket.get(), F_GETFL);
    if (flags < 0 || fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        return Error::fromErrno("set non-blocking", errno);
    }
    ERR_clear_error();
    SslPtr ssl(SSL_new(settings));
    if (!ssl)
        return openSslError("tls");
    const BIO_METHOD* method = TlsSocketBio::method();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr)
        return openSslError("tls");
    SSL_set_bio(ssl.get(), bio, bio);  // the SSL owns the BIO from here on
    // A write goes out record by record, and a retry after a wait may come with the rest of
    // the caller's buffer.
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Whatever has come in one system call, not a record's header and its body in two; a
    // read still returns the bytes of one record at most.
    SSL_set_read_ahead(ssl.get(), 1);
    if (role == Role::Server) {
        SSL_set_accept_state(ssl.get());
    } else {
        SSL_set_connect_state(ssl.get());
    }
    std::shared_ptr<TlsStream> stream(new TlsStream(std::move(socket), std::move(ssl), role));
    BIO_set_data(bio, stream.get());
    return stream;
}

TlsStream::TlsStream(UniqueFd socket, SslPtr ssl, Role role)
    : socket_(std::move(socket)),
      peer_(peerAddressOf(socket_.get())),
      role_(role),
      ssl_(std::move(ssl)),
      deadlineNs_(kNoDeadline) {}

TlsStream::~TlsStream() {
    close();
}

void TlsStream::setDeadline(std::optional<Clock::time_point> deadline) {
    deadlineNs_.store(deadline ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     deadline->time_since_epoch())
                                     .count()
                               : kNoDeadline);
}

std::optional<TlsStream::Clock::time_point> TlsStream::deadline() const {
    int64_t ns = deadlineNs_.load();
    if (ns == kNoDeadline)
        return std::nullopt;
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

Result<void> TlsStream::waitUntilReady(short events) {
    for (;;) {
        if (closed_.load())
            return closedError();
        const int left = msLeft(deadline());
        if (left == 0)
            return timeoutError();
        pollfd p{socket_.get(), events, 0};
        int r = ::poll(&p, 1, left);
        if (r < 0 && errno != EINTR)
            return Error::fromErrno("poll", errno);
        // A ready socket, an error or a hang-up (also the one our own close() causes): the
        // SSL call finds out which. A timeout or a signal: look at the deadline again.
        if (r > 0)
            return {};
    }
}

Error TlsStream::failure(int sslError, Op op) {
    if (closed_.load()) {
        ERR_clear_error();
        return closedError();
    }
    if (sslError == SSL_ERROR_ZERO_RETURN)
        return endOfStream();
    const char* what = op == Op::Handshake ? "handshake" : op == Op::Read ? "read" : "write";
    // The socket's own failure. OpenSSL 3.2 and later also queue its errno as a system error,
    // where older releases leave the queue empty: either way, it is the socket's errno that
    // tells what happened, and a client whose write failed may still read what was sent.
    const unsigned long queued = ERR_peek_error();
    if (sslError == SSL_ERROR_SYSCALL && (queued == 0 || ERR_SYSTEM_ERROR(queued)) &&
        ioErrno_ != 0) {
        ERR_clear_error();
        if (role_ == Role::Server || op != Op::Write)
            fatal_ = true;
        return Error::fromErrno(what, ioErrno_);
    }
    fatal_ = true;
    if (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return atEof_ ? endOfStream() : Error("tls: connection failed");
    }
    return openSslError(role_ == Role::Server ? "tls" : what);
}

template <class Call>
Result<size_t> TlsStream::run(Op op, Call call) {
    for (;;) {
        if (auto until = deadline(); until && Clock::now() >= *until)
            return timeoutError();
        int sslError;
        {
            std::lock_guard lock(sslMu_);
            if (closed_.load())
                return closedError();
            if (fatal_)
                return Error("tls: connection failed earlier");
            ERR_clear_error();
            ioErrno_ = 0;
            size_t done = 0;
            int rc = call(ssl_.get(), &done);
            if (rc == 1)
                return done;
            sslError = SSL_get_error(ssl_.get(), rc);
            if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) {
                return failure(sslError, op);
            }
        }
        auto ready = waitUntilReady(sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        if (!ready)
            return ready.error();
    }
}

Result<void> TlsStream::handshake() {
    auto done = run(Op::Handshake, [](SSL* ssl, size_t*) { return SSL_do_handshake(ssl); });
    if (!done)
        return done.error();
    std::lock_guard lock(sslMu_);
    handshakeDone_ = true;
    return {};
}

Result<size_t> TlsStream::readSome(std::span<uint8_t> buffer) {
    if (buffer.empty())
        return size_t{0};
    return run(Op::Read, [&](SSL* ssl, size_t* n) {
        return SSL_read_ex(ssl, buffer.data(), buffer.size(), n);
    });
}

Result<void> TlsStream::write(std::span<const uint8_t> bytes) {
    std::lock_guard whole(writeMu_);
    auto setWriting = [&](bool on) {
        std::lock_guard lock(sslMu_);
        writing_ = on;
    };
    setWriting(true);
    size_t done = 0;
    while (done < bytes.size()) {
        auto n = run(Op::Write, [&](SSL* ssl, size_t* written) {
            return SSL_write_ex(ssl, bytes.data() + done, bytes.size() - done, written);
        });
        if (!n) {
            setWriting(false);
            return n.error();
        }
        done += *n;
    }
    setWriting(false);
    return {};
}

bool TlsStream::hasUnreadInput() {
    std::lock_guard lock(sslMu_);
    return !closed_.load() && !fatal_ && SSL_has_pending(ssl_.get()) == 1;
}

bool TlsStream::peerHasEnded() {
    std::lock_guard lock(sslMu_);
    if (closed_.load() || fatal_)
        return true;
    ERR_clear_error();
    ioErrno_ = 0;
    uint8_t byte = 0;
    size_t peeked = 0;
    // The socket does not block: with nothing come yet this is a "want read" at once.
    const int rc = SSL_peek_ex(ssl_.get(), &byte, 1, &peeked);
    if (rc == 1)
        return false;
    const int sslError = SSL_get_error(ssl_.get(), rc);
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE)
        return false;
    (void)failure(sslError, Op::Read);  // marks a broken connection as such for later calls
    return true;
}

void TlsStream::sendCloseAlert() {
    std::lock_guard lock(sslMu_);
    // One try, without waiting: a peer that reads nothing must not hold up the close.
    if (handshakeDone_ && !fatal_ && !writing_ && !alertSent_) {
        alertSent_ = true;
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
}

void TlsStream::close() {
    if (closed_.exchange(true))
        return;
    sendCloseAlert();
    ::shutdown(socket_.get(), SHUT_RDWR);
}

void TlsStream::closeWrite() {
    if (closed_.load())
        return;
    sendCloseAlert();
    ::shutdown(socket_.get(), SHUT_WR);
}

X509Ptr TlsStream::peerCertificate() {
    std::lock_guard lock(sslMu_);
    return X509Ptr(SSL_get1_peer_certificate(ssl_.get()));
}

}  // namespace qv
