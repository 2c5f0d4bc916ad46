#include "client/agent_connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "base/deadline.h"
#include "base/format.h"
#include "base/stream.h"
#include "tls/crypto.h"
#include "tls/tls_stream.h"

namespace qv::client {
namespace {

using Clock = std::chrono::steady_clock;

// The most bytes one TLS record carries.
constexpr size_t kMaxRecordBytes = 16384;

Error timeoutError() {
    return Error("timeout", ErrorKind::TimedOut);
}

// The stream's errors in the client's words: a deadline that ran out is "timeout".
Error clientError(const Error& error) {
    return error.kind() == ErrorKind::TimedOut ? timeoutError() : error;
}

// "host:port", with brackets around an IPv6 literal.
std::string hostAndPort(const std::string& host, uint16_t port) {
    // A colon in the host marks an IPv6 literal: "::1" with port 80 becomes "[::1]:80", which
    // keeps the port apart from the address.
    std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    text += ':';
    text += std::to_string(port);
    return text;
}

// Connects one non-blocking socket to one address, waiting until `deadline`; 0 or errno.
int connectBefore(int fd, const addrinfo& address, Clock::time_point deadline) {
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0)
        return 0;
    // EINPROGRESS is the normal answer of a non-blocking connect that needs time; any other error
    // is final.
    if (errno != EINPROGRESS)
        return errno;
    for (;;) {
        // Computed anew on each turn, so a poll cut short by a signal continues with the time that
        // remains and not with the full timeout.
        int left = msLeft(deadline);
        if (left == 0)
            return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno != EINTR)
            return errno;
        if (r > 0)
            break;
    }
    // poll only tells that the attempt is over, not how it ended. SO_ERROR holds the outcome: 0
    // when connected, otherwise an errno value such as ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

// The opening exchange's field form: one length byte, then the bytes.
Result<void> appendShortString(std::string& out, std::string_view text, const char* what) {
    if (text.size() > kMaxShortStringBytes)
        return Error(std::string(what) + " longer than " + std::to_string(kMaxShortStringBytes) +
                     " bytes");
    out += static_cast<char>(text.size());
    out += text;
    return {};
}

}  // namespace

// Byte 0 holds the modifiers and the usages follow from byte 1; unused slots stay zero. Usages
// that no longer fit are dropped without an error. Modifiers 2 with usages 4 and 5 give 2, 4, 5
// and then zeros.
Report keyboardReport(uint8_t modifiers, std::initializer_list<uint8_t> usages) {
    Report report{modifiers};
    size_t slot = 1;
    for (uint8_t usage : usages) {
        if (slot == report.size())
            break;
        report[slot++] = usage;
    }
    return report;
}

// The moves go out high byte first in two's complement, and the unsigned casts keep the bit
// pattern: dx = -2 becomes 0xFFFE and is sent as 0xFF, 0xFE. The last two values take one byte
// each, so -1 is sent as 0xFF.
Report mouseReport(uint8_t buttons, int16_t dx, int16_t dy, int8_t vertical, int8_t horizontal) {
    auto x = static_cast<uint16_t>(dx);
    auto y = static_cast<uint16_t>(dy);
    return {buttons,
            static_cast<uint8_t>(x >> 8),
            static_cast<uint8_t>(x),
            static_cast<uint8_t>(y >> 8),
            static_cast<uint8_t>(y),
            static_cast<uint8_t>(vertical),
            static_cast<uint8_t>(horizontal)};
}

// Tries the addresses in the order getaddrinfo gives them and returns the first socket that
// connects, still in non-blocking mode. The deadline is set before the name lookup, so a slow
// lookup leaves less time for connecting, though it is not itself cut short.
Result<UniqueFd> connectTcp(const std::string& host, uint16_t port,
                            std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::string where = "connect " + hostAndPort(host, port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM means that the actual reason is in errno; the other codes have texts of their
        // own.
        std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        return Error::wrap(where, Error(why));
    }
    // Frees the address list on each way out, including the return from inside the loop.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    int lastErrno = 0;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        UniqueFd fd(
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        // An address family the system does not support fails here, and the next address still
        // gets its turn.
        if (!fd.valid()) {
            lastErrno = errno;
            continue;
        }
        lastErrno = connectBefore(fd.get(), *a, deadline);
        if (lastErrno == 0) {
            // Small messages such as mouse and key reports would otherwise wait in Nagle's
            // algorithm for the previous one to be acknowledged.
            int one = 1;
            setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        if (lastErrno == ETIMEDOUT)
            break;  // the time is shared: nothing is left for the other addresses
    }
    // When several addresses failed, only the last error is reported.
    return Error::wrap(where, Error(std::strerror(lastErrno)));
}

struct AgentConnection::Impl {
    std::shared_ptr<TlsStream> stream;
    std::string localAddress;

    // Gives the next operation the connection's timeout from now.
    void startTimeout(std::chrono::milliseconds timeout) {
        stream->setDeadline(Clock::now() + timeout);
    }
};

AgentConnection::AgentConnection() : impl_(std::make_unique<Impl>()) {}
// Defaulted here because unique_ptr needs the complete Impl type in order to delete it.
AgentConnection::~AgentConnection() = default;

Result<std::unique_ptr<AgentConnection>> AgentConnection::connect(const std::string& host,
                                                                  uint16_t port, Options options) {
    // The signal's handling belongs to the whole process, so it is set once, by whichever thread
    // connects first. Otherwise a write to a connection the agent has closed could end the program
    // instead of returning an error.
    static std::once_flag ignoreSigpipe;
    std::call_once(ignoreSigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

    // TCP connect and handshake share this deadline: of a 5 s timeout, a connect that takes 2 s
    // leaves 3 s for the handshake.
    const auto deadline = Clock::now() + options.timeout;
    auto fd = connectTcp(host, port, options.timeout);
    if (!fd)
        return fd.error();
    std::unique_ptr<AgentConnection> connection(new AgentConnection());
    connection->timeout_ = options.timeout;
    Impl& impl = *connection->impl_;
    // Has to be read before the descriptor is moved into the stream below.
    impl.localAddress = localAddressOf(fd->get());

    // OpenSSL keeps a queue of errors per thread; emptying it keeps leftovers of earlier work out
    // of the errors reported below.
    ERR_clear_error();
    SslCtxPtr settings(SSL_CTX_new(TLS_client_method()));
    if (!settings)
        return openSslError("tls client settings");
    // The Mac checks the agent's certificate through the pairing code, not through a CA.
    SSL_CTX_set_verify(settings.get(), SSL_VERIFY_NONE, nullptr);
    // Without this option OpenSSL reports an error when the peer closes TCP without first sending
    // close_notify.
    SSL_CTX_set_options(settings.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (options.maxTlsVersion != 0)
        SSL_CTX_set_max_proto_version(settings.get(), options.maxTlsVersion);
    // The stream's SSL keeps its own reference to the settings.
    auto stream = TlsStream::wrap(std::move(*fd), settings.get(), TlsStream::Role::Client);
    if (!stream)
        return Error::wrap("tls client", stream.error());
    impl.stream = std::move(*stream);

    impl.stream->setDeadline(deadline);
    if (auto shaken = impl.stream->handshake(); !shaken)
        return Error::wrap("tls handshake", clientError(shaken.error()), ErrorKind::Handshake);

    // fingerprint and pairingCode hash the certificate's bytes, so a connection without one is
    // refused here.
    X509Ptr cert = impl.stream->peerCertificate();
    if (!cert)
        return Error("tls handshake: the agent sent no certificate", ErrorKind::Handshake);
    // With a null output i2d_X509 only returns the length of the DER form; the second call writes
    // it. That call advances the pointer it is given, hence the separate variable out.
    int length = i2d_X509(cert.get(), nullptr);
    if (length <= 0) {
        return Error::wrap("tls handshake", openSslError("the agent's certificate"),
                           ErrorKind::Handshake);
    }
    connection->certificate_.resize(static_cast<size_t>(length));
    auto* out = reinterpret_cast<unsigned char*>(connection->certificate_.data());
    i2d_X509(cert.get(), &out);
    return connection;
}

// Hashes the whole DER certificate saved by connect, so the value stays the same for the life of
// the connection and needs no traffic.
Sha256 AgentConnection::fingerprint() const {
    return sha256(
        std::span(reinterpret_cast<const uint8_t*>(certificate_.data()), certificate_.size()));
}

// The prefix is needed because the plain name would find this member function instead of the free
// one.
std::string AgentConnection::pairingCode(std::string_view nonce) const {
    return qv::pairingCode(fingerprint(), nonce);
}

std::string AgentConnection::localAddress() const {
    return impl_->localAddress;
}

Result<void> AgentConnection::send(std::string_view bytes) {
    impl_->startTimeout(timeout_);
    auto sent = impl_->stream->write(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!sent)
        return clientError(sent.error());
    return {};
}

// The string gets its full size first and is filled in place. After an error the bytes already
// received are lost with it, so the stream may stand in the middle of a message.
Result<std::string> AgentConnection::read(size_t count) {
    impl_->startTimeout(timeout_);
    std::string bytes(count, '\0');
    auto got =
        readExact(*impl_->stream, std::span(reinterpret_cast<uint8_t*>(bytes.data()), count));
    if (!got)
        return clientError(got.error());
    return bytes;
}

Result<uint8_t> AgentConnection::readByte() {
    auto byte = read(1);
    if (!byte)
        return byte.error();
    // char may be signed; the cast makes byte 0xFF come out as 255 and not as -1.
    return static_cast<uint8_t>((*byte)[0]);
}

// Returns what a single readSome delivers, cut to its real length. The buffer is as large as one
// record's content can be, so a record is not split for lack of room.
Result<std::string> AgentConnection::readRecord() {
    impl_->startTimeout(timeout_);
    std::string bytes(kMaxRecordBytes, '\0');
    auto n =
        impl_->stream->readSome(std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
    if (!n)
        return clientError(n.error());
    bytes.resize(*n);
    return bytes;
}

// The deadline is set once and not renewed per chunk, so an agent that keeps sending slowly still
// runs into the timeout. Any other error counts as the end, and the bytes received before it are
// returned.
Result<std::string> AgentConnection::readUntilClosed() {
    impl_->startTimeout(timeout_);
    std::string bytes;
    uint8_t buf[4096];
    for (;;) {
        auto n = impl_->stream->readSome(buf);
        if (!n) {
            if (n.error().is(ErrorKind::TimedOut))
                return clientError(n.error());
            return bytes;  // the end, or the reset that a close with unread data causes
        }
        bytes.append(reinterpret_cast<const char*>(buf), *n);
    }
}

void AgentConnection::closeWrite() {
    impl_->stream->closeWrite();
}

// The write side closes first, so the agent can see that nothing more will come; what it still
// sends is read and thrown away until it closes.
Result<void> AgentConnection::finish() {
    closeWrite();
    auto rest = readUntilClosed();
    if (!rest)
        return Error::wrap("waiting for the agent to close", rest.error());
    return {};
}

Result<uint8_t> AgentConnection::authenticate(std::string_view token) {
    std::string request(1, static_cast<char>(kRequestAuthenticate));
    if (auto added = appendShortString(request, token, "token"); !added)
        return added.error();
    if (auto sent = send(request); !sent)
        return sent.error();
    return readByte();
}

Result<AgentConnection::PairReply> AgentConnection::pair(std::string_view name,
                                                         std::string_view nonce) {
    std::string request(1, static_cast<char>(kRequestPair));
    if (auto added = appendShortString(request, name, "name"); !added)
        return added.error();
    if (auto added = appendShortString(request, nonce, "nonce"); !added)
        return added.error();
    if (auto sent = send(request); !sent)
        return sent.error();
    auto reply = readByte();
    if (!reply)
        return reply.error();
    PairReply result{*reply, ""};
    if (*reply == kReplyPaired) {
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

Result<ScreenSize> AgentConnection::readScreenSize() {
    auto message = read(kScreenSizeMessageBytes);
    if (!message)
        return message.error();
    auto b = [&](size_t i) { return static_cast<uint8_t>((*message)[i]); };
    if (b(0) != kTagScreenSize)
        return Error("expected 'h', got byte " + std::to_string(b(0)));
    return ScreenSize{b(1) << 8 | b(2), b(3) << 8 | b(4)};
}

Result<void> AgentConnection::sendMouse(const Report& report) {
    std::string message(1, static_cast<char>(kTagMouse));
    message.append(report.begin(), report.end());
    return send(message);
}

Result<void> AgentConnection::sendKeyboard(const Report& report) {
    std::string message(1, static_cast<char>(kTagKeyboard));
    message.append(report.begin(), report.end());
    return send(message);
}

Result<void> AgentConnection::sendClipboard(std::string_view text) {
    std::string message(1, static_cast<char>(kTagClipboard));
    auto length = static_cast<uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        message += static_cast<char>(length >> shift);
    message += text;
    return send(message);
}

Result<std::string> AgentConnection::readClipboard() {
    auto head = read(kClipboardHeaderBytes);
    if (!head)
        return head.error();
    auto b = [&](size_t i) { return static_cast<uint8_t>((*head)[i]); };
    if (b(0) != kTagClipboard)
        return Error("expected 'c', got byte " + std::to_string(b(0)));
    uint32_t length = uint32_t{b(1)} << 24 | uint32_t{b(2)} << 16 | uint32_t{b(3)} << 8 | b(4);
    if (length > kMaxClipboardBytes)
        return Error("clipboard text too large (" + std::to_string(length) + " bytes)");
    return read(length);
}

Result<AudioHeader> AgentConnection::readAudioHeader() {
    auto bytes = read(kAudioHeader.size());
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

}  // namespace qv::client
