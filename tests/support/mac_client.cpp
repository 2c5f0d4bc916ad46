#include "tests/support/mac_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "base/format.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

Error sslError(const char* what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return Error(std::string(what) + ": " + (reason != nullptr ? reason : "failed"));
}

}  // namespace

struct MacClient::Impl {
    UniqueFd fd;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~Impl() {
        if (ssl != nullptr)
            SSL_free(ssl);
        if (ctx != nullptr)
            SSL_CTX_free(ctx);
    }

    // Runs one SSL call until it completes, waiting for the socket up to `deadline`.
    template <class Call>
    Result<size_t> run(Clock::time_point deadline, const char* what, Call call) {
        for (;;) {
            ERR_clear_error();
            errno = 0;
            size_t done = 0;
            int rc = call(&done);
            if (rc == 1)
                return done;
            int error = SSL_get_error(ssl, rc);
            if (error == SSL_ERROR_ZERO_RETURN)
                return Error("EOF");
            if (error == SSL_ERROR_SYSCALL) {
                if (ERR_peek_error() != 0)
                    return sslError(what);
                if (errno != 0)
                    return Error::fromErrno(what, errno);
                return Error("EOF");
            }
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                return sslError(what);
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return Error("timeout");
            pollfd p{fd.get(), static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT),
                     0};
            int r = poll(&p, 1, static_cast<int>(left.count()) + 1);
            if (r < 0 && errno != EINTR)
                return Error::fromErrno("poll", errno);
        }
    }
};

Result<UniqueFd> connectTcp(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0)
        return Error(std::string("resolve ") + host + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    int lastErrno = 0;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd.valid()) {
            lastErrno = errno;
            continue;
        }
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
            int one = 1;
            setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        lastErrno = errno;
    }
    return Error::fromErrno("connect " + host + ":" + std::to_string(port), lastErrno);
}

Result<std::unique_ptr<MacClient>> MacClient::connect(const std::string& host, uint16_t port,
                                                      Options options) {
    static std::once_flag ignoreSigpipe;
    std::call_once(ignoreSigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

    auto fd = connectTcp(host, port);
    if (!fd)
        return fd.error();
    std::unique_ptr<MacClient> client(new MacClient());
    client->timeout_ = options.timeout;
    client->impl_ = std::make_unique<Impl>();
    Impl& impl = *client->impl_;
    impl.fd = std::move(*fd);
    int flags = fcntl(impl.fd.get(), F_GETFL);
    fcntl(impl.fd.get(), F_SETFL, flags | O_NONBLOCK);

    impl.ctx = SSL_CTX_new(TLS_client_method());
    if (impl.ctx == nullptr)
        return sslError("client settings");
    // The Mac checks the agent's certificate through the pairing code, not through a CA.
    SSL_CTX_set_verify(impl.ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_options(impl.ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (options.maxTlsVersion != 0)
        SSL_CTX_set_max_proto_version(impl.ctx, options.maxTlsVersion);
    impl.ssl = SSL_new(impl.ctx);
    if (impl.ssl == nullptr || SSL_set_fd(impl.ssl, impl.fd.get()) != 1)
        return sslError("client");
    SSL_set_connect_state(impl.ssl);

    auto shaken = impl.run(Clock::now() + client->timeout_, "handshake",
                           [&](size_t*) { return SSL_do_handshake(impl.ssl); });
    if (!shaken)
        return Error::wrap("tls handshake", shaken.error());

    X509* cert = SSL_get0_peer_certificate(impl.ssl);
    if (cert == nullptr)
        return Error("tls handshake: the agent sent no certificate");
    int length = i2d_X509(cert, nullptr);
    client->serverCertificate_.resize(static_cast<size_t>(length));
    auto* out = reinterpret_cast<unsigned char*>(client->serverCertificate_.data());
    i2d_X509(cert, &out);
    return client;
}

MacClient::~MacClient() = default;

std::array<uint8_t, 32> MacClient::serverFingerprint() const {
    std::array<uint8_t, 32> digest{};
    EVP_Digest(serverCertificate_.data(), serverCertificate_.size(), digest.data(), nullptr,
               EVP_sha256(), nullptr);
    return digest;
}

std::string MacClient::expectedCode(std::string_view nonce) const {
    auto fingerprint = serverFingerprint();
    std::string input(reinterpret_cast<const char*>(fingerprint.data()), fingerprint.size());
    input += nonce;
    unsigned char digest[32];
    EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_sha256(), nullptr);
    uint32_t value = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
                     (uint32_t{digest[2]} << 8) | digest[3];
    char code[8];
    std::snprintf(code, sizeof code, "%06u", value % 1000000u);
    return code;
}

Result<void> MacClient::send(std::string_view bytes) {
    auto deadline = Clock::now() + timeout_;
    size_t done = 0;
    while (done < bytes.size()) {
        auto n = impl_->run(deadline, "write", [&](size_t* written) {
            return SSL_write_ex(impl_->ssl, bytes.data() + done, bytes.size() - done, written);
        });
        if (!n)
            return n.error();
        done += *n;
    }
    return {};
}

Result<std::string> MacClient::read(size_t count) {
    auto deadline = Clock::now() + timeout_;
    std::string bytes(count, '\0');
    size_t done = 0;
    while (done < count) {
        auto n = impl_->run(deadline, "read", [&](size_t* got) {
            return SSL_read_ex(impl_->ssl, bytes.data() + done, count - done, got);
        });
        if (!n) {
            if (done > 0 && n.error().message() == "EOF")
                return Error("unexpected EOF");
            return n.error();
        }
        done += *n;
    }
    return bytes;
}

Result<std::string> MacClient::readRecord() {
    std::string bytes(16384, '\0');
    auto n = impl_->run(Clock::now() + timeout_, "read", [&](size_t* got) {
        return SSL_read_ex(impl_->ssl, bytes.data(), bytes.size(), got);
    });
    if (!n)
        return n.error();
    bytes.resize(*n);
    return bytes;
}

std::string MacClient::localAddress() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(impl_->fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return "";
    return hostPort(reinterpret_cast<sockaddr*>(&address), length);
}

Result<uint8_t> MacClient::readByte() {
    auto byte = read(1);
    if (!byte)
        return byte.error();
    return static_cast<uint8_t>((*byte)[0]);
}

Result<std::string> MacClient::readUntilClosed() {
    auto deadline = Clock::now() + timeout_;
    std::string bytes;
    char buf[4096];
    for (;;) {
        auto n = impl_->run(deadline, "read", [&](size_t* got) {
            return SSL_read_ex(impl_->ssl, buf, sizeof buf, got);
        });
        if (!n) {
            if (n.error().message() == "timeout")
                return n.error();
            return bytes;  // the end, or the reset that a close with unread data causes
        }
        bytes.append(buf, *n);
    }
}

void MacClient::closeWrite() {
    ERR_clear_error();
    SSL_shutdown(impl_->ssl);
    ERR_clear_error();
    ::shutdown(impl_->fd.get(), SHUT_WR);
}

Result<uint8_t> MacClient::authenticate(std::string_view token) {
    std::string request = "A";
    request += static_cast<char>(token.size());
    request += token;
    if (auto sent = send(request); !sent)
        return sent.error();
    return readByte();
}

Result<MacClient::PairReply> MacClient::pair(std::string_view name, std::string_view nonce) {
    std::string request = "P";
    request += static_cast<char>(name.size());
    request += name;
    request += static_cast<char>(nonce.size());
    request += nonce;
    if (auto sent = send(request); !sent)
        return sent.error();
    auto reply = readByte();
    if (!reply)
        return reply.error();
    PairReply result{*reply, ""};
    if (*reply == 'T') {
        auto length = readByte();
        if (!length)
            return length.error();
        auto token = read(*length);
        if (!token)
            return token.error();
        result.token = *token;
    }
    return result;
}

Result<MacClient::ScreenSize> MacClient::readScreenSize() {
    auto message = read(5);
    if (!message)
        return message.error();
    auto b = [&](size_t i) { return static_cast<uint8_t>((*message)[i]); };
    if (b(0) != 'h')
        return Error("expected 'h', got byte " + std::to_string(b(0)));
    return ScreenSize{static_cast<uint16_t>(b(1) << 8 | b(2)),
                      static_cast<uint16_t>(b(3) << 8 | b(4))};
}

Result<void> MacClient::sendMouse(const std::array<uint8_t, 7>& report) {
    std::string message = "m";
    message.append(report.begin(), report.end());
    return send(message);
}

Result<void> MacClient::sendKeyboard(const std::array<uint8_t, 7>& report) {
    std::string message = "k";
    message.append(report.begin(), report.end());
    return send(message);
}

Result<void> MacClient::sendClipboard(std::string_view text) {
    std::string message = "c";
    uint32_t length = static_cast<uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        message += static_cast<char>(length >> shift);
    message += text;
    return send(message);
}

Result<std::string> MacClient::readClipboard() {
    auto head = read(5);
    if (!head)
        return head.error();
    auto b = [&](size_t i) { return static_cast<uint8_t>((*head)[i]); };
    if (b(0) != 'c')
        return Error("expected 'c', got byte " + std::to_string(b(0)));
    uint32_t length = uint32_t{b(1)} << 24 | uint32_t{b(2)} << 16 | uint32_t{b(3)} << 8 | b(4);
    return read(length);
}

Result<AudioHeader> MacClient::readAudioHeader() {
    auto bytes = read(8);
    if (!bytes)
        return bytes.error();
    auto b = [&](size_t i) { return static_cast<uint8_t>((*bytes)[i]); };
    AudioHeader header;
    header.tag = b(0);
    header.sampleRate =
        uint32_t{b(1)} | uint32_t{b(2)} << 8 | uint32_t{b(3)} << 16 | uint32_t{b(4)} << 24;
    header.channels = b(5);
    header.bitsPerSample = b(6);
    header.format = b(7);
    return header;
}

}  // namespace qv::test
