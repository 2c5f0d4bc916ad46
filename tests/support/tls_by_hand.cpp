/*
 * Drives an OpenSSL client through two memory buffers instead of a socket, so the caller decides
 * which bytes reach the server. Call firstFlight() and send its bytes before secondFlight(), which
 * feeds the server's answer to the same handshake.
 */
#include "tests/support/tls_by_hand.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

namespace qv::test {

TlsByHand::TlsByHand() : context_(SSL_CTX_new(TLS_client_method())) {
    if (!context_)
        throw std::runtime_error("SSL_CTX_new failed");
    // Under TLS 1.3 the client finishes its handshake by writing its last flight, which is what
    // lets secondFlight() stop there.
    SSL_CTX_set_min_proto_version(context_.get(), TLS1_3_VERSION);
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
    ssl_.reset(SSL_new(context_.get()));
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (!ssl_ || in_ == nullptr || out_ == nullptr)
        throw std::runtime_error("SSL_new failed");
    // From here ssl_ owns both buffers and frees them; in_ and out_ remain as plain pointers for
    // feeding and draining.
    SSL_set_bio(ssl_.get(), in_, out_);
    SSL_set_connect_state(ssl_.get());
}

std::string TlsByHand::drainOutput() {
    std::string bytes;
    char buffer[4096];
    int n = 0;
    while ((n = BIO_read(out_, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
}

// The handshake cannot finish yet: it writes the ClientHello to out_ and stops for lack of input,
// so its result is ignored.
std::string TlsByHand::firstFlight() {
    (void)SSL_do_handshake(ssl_.get());
    return drainOutput();
}

Result<std::string> TlsByHand::secondFlight(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Recomputed each round, so the timeout covers the whole call and not each read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return Error("timeout");
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return Error("the server closed before the client's second flight");
        BIO_write(in_, buffer, static_cast<int>(n));
        int done = SSL_do_handshake(ssl_.get());
        if (done == 1)
            return drainOutput();
        int error = SSL_get_error(ssl_.get(), done);
        // A read may end in the middle of a record. in_ keeps the bytes so far, and wanting more
        // input just means another round.
        if (error != SSL_ERROR_WANT_READ)
            return openSslError("client handshake");
    }
}

}  // namespace qv::test
