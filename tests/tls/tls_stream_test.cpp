#include "tls/tls_stream.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <csignal>
#include <future>
#include <thread>

#include "base/format.h"
#include "storage/identity.h"
#include "tests/support/environment.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two ends of one loopback TCP connection.
std::pair<UniqueFd, UniqueFd> tcpPair() {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return {std::move(server), std::move(client)};
}

std::span<const uint8_t> bytesOf(const std::string& s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string readString(Stream& stream, size_t n) {
    std::string s(n, '\0');
    auto r = readExact(stream, std::span(reinterpret_cast<uint8_t*>(s.data()), n));
    EXPECT_TRUE(r.ok()) << r.error();
    return s;
}

class TlsStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = loadOrCreateIdentity();
        ASSERT_TRUE(made.ok()) << made.error();
        identity = *made;
        clientSettings.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_options(clientSettings.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    }

    // A server and a client stream over loopback, handshakes done. `clientSocket`, when
    // given, gets a second descriptor of the client's socket, to look at its TCP state.
    void connect(UniqueFd* clientSocket = nullptr) {
        auto [serverFd, clientFd] = tcpPair();
        clientPeer = peerAddressOf(serverFd.get());
        if (clientSocket)
            *clientSocket = UniqueFd(::dup(clientFd.get()));
        auto s =
            TlsStream::wrap(std::move(serverFd), identity.tlsConfig(), TlsStream::Role::Server);
        auto c =
            TlsStream::wrap(std::move(clientFd), clientSettings.get(), TlsStream::Role::Client);
        ASSERT_TRUE(s.ok() && c.ok());
        server = *s;
        client = *c;
        auto clientDone = std::async(std::launch::async, [&] { return client->handshake(); });
        auto serverDone = server->handshake();
        ASSERT_TRUE(serverDone.ok()) << serverDone.error();
        auto clientResult = clientDone.get();
        ASSERT_TRUE(clientResult.ok()) << clientResult.error();
    }

    test::TempHome home;
    Identity identity;
    SslCtxPtr clientSettings;
    std::shared_ptr<TlsStream> server, client;
    std::string clientPeer;
};

TEST_F(TlsStreamTest, OneReaderAndSeveralWritersKeepEveryMessageWholeAndInOrder) {
    connect();
    EXPECT_EQ(server->peerAddress(), clientPeer);
    constexpr int kWriters = 3, kMessages = 300;
    // Messages of varied sizes, up to several TLS records, tagged with writer and sequence.
    auto message = [](int writer, int seq) {
        size_t size = 8 + static_cast<size_t>((seq * 7919 + writer * 104729) % 40000);
        std::string m(size, '\0');
        std::snprintf(m.data(), 9, "%c%07d", '0' + writer, seq);
        for (size_t i = 8; i < size; ++i)
            m[i] = static_cast<char>(i * (seq + 1) + writer);
        return m;
    };
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kMessages; ++i)
                ASSERT_TRUE(server->write(bytesOf(message(w, i))).ok());
        });
    }
    // Meanwhile the server's one reader reads what the client sends.
    std::string upstream(3'000'000, '\0');
    for (size_t i = 0; i < upstream.size(); ++i)
        upstream[i] = static_cast<char>(i * 131 % 251);
    auto reader =
        std::async(std::launch::async, [&] { return readString(*server, upstream.size()); });
    auto sender = std::async(std::launch::async, [&] { return client->write(bytesOf(upstream)); });

    std::vector<int> next(kWriters, 0);
    for (int received = 0; received < kWriters * kMessages; ++received) {
        std::string head = readString(*client, 8);
        int w = head[0] - '0';
        int seq = std::atoi(head.c_str() + 1);
        ASSERT_GE(w, 0);
        ASSERT_LT(w, kWriters);
        ASSERT_EQ(seq, next[w]) << "writer " << w;
        ++next[w];
        std::string want = message(w, seq);
        ASSERT_EQ(head + readString(*client, want.size() - 8), want);
    }
    for (auto& t : writers)
        t.join();
    EXPECT_TRUE(sender.get().ok());
    EXPECT_EQ(reader.get(), upstream);
}

// On loopback the bytes of a write are in the peer's socket once the write has returned, so
// the server's first read finds every message there at once.
TEST_F(TlsStreamTest, MessagesThatCameTogetherAreReadOneRecordAtATime) {
    connect();
    const std::vector<std::string> messages = {"m1234567", "k", std::string(20000, 'c'), "h1"};
    for (const std::string& m : messages)
        ASSERT_TRUE(client->write(bytesOf(m)).ok());
    std::vector<uint8_t> buffer(16384);
    for (const std::string& m : messages) {
        // A message larger than a record comes as several, each read by itself.
        for (size_t offset = 0; offset < m.size();) {
            auto n = server->readSome(buffer);
            ASSERT_TRUE(n.ok()) << n.error();
            const size_t record = std::min(m.size() - offset, buffer.size());
            ASSERT_EQ(*n, record) << m.size();
            EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + *n), m.substr(offset, *n));
            offset += *n;
        }
    }
    EXPECT_FALSE(server->peerHasEnded());
    ASSERT_TRUE(client->write(bytesOf("after")).ok());
    EXPECT_EQ(readString(*server, 5), "after");
}

// Both messages have come when the server reads the first; it closes having handed out only
// that. The peer must see an orderly end (the closing alert, then TCP's end), not the reset
// that a socket closed with bytes left in it sends, which may cost the peer what it has not
// read yet: the stream reads all that has come, not record by record.
TEST_F(TlsStreamTest, ClosingWithMoreComeThanReadEndsTheConnectionInOrder) {
    for (bool destroyed : {false, true}) {
        UniqueFd clientSocket;
        connect(&clientSocket);
        // Sent at once, as a Mac's are (no-delay), each record in a segment of its own.
        const int one = 1;
        setsockopt(clientSocket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ASSERT_TRUE(client->write(bytesOf("first")).ok());
        ASSERT_TRUE(client->write(bytesOf("second")).ok());
        auto info = [&] {
            tcp_info got{};
            socklen_t length = sizeof got;
            getsockopt(clientSocket.get(), IPPROTO_TCP, TCP_INFO, &got, &length);
            return got;
        };
        auto state = [&] { return info().tcpi_state; };
        // Both have come: the server has acknowledged every byte.
        ASSERT_TRUE(test::waitFor([&] {
            int queued = -1;
            return ::ioctl(clientSocket.get(), SIOCOUTQ, &queued) == 0 && queued == 0;
        }));
        EXPECT_EQ(readString(*server, 5), "first");
        if (destroyed) {
            server.reset();
        } else {
            server->close();
        }
        ASSERT_TRUE(test::waitFor([&] { return state() != TCP_ESTABLISHED; }, 5s));
        server.reset();  // the descriptor too, where only closed so far
        EXPECT_EQ(state(), TCP_CLOSE_WAIT) << "destroyed " << destroyed << ": the peer got a reset";
        uint8_t byte = 0;
        auto ended = client->readSome(std::span(&byte, 1));
        ASSERT_FALSE(ended.ok());
        EXPECT_EQ(ended.error().kind(), ErrorKind::EndOfStream) << ended.error();
    }
}

TEST_F(TlsStreamTest, CloseFromAnotherThreadEndsABlockedReadAndWritePromptly) {
    connect();
    auto read = std::async(std::launch::async, [&] {
        uint8_t byte;
        return server->readSome(std::span(&byte, 1));
    });
    // The client reads nothing, so a large write fills both socket buffers and waits.
    const std::string big(64 << 20, 'x');
    auto write = std::async(std::launch::async, [&] { return server->write(bytesOf(big)); });
    EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(write.wait_for(0ms), std::future_status::timeout);

    auto closedAt = Clock::now();
    std::thread([&] { server->close(); }).join();
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
    EXPECT_LT(Clock::now() - closedAt, 2s);
    auto readResult = read.get();
    auto writeResult = write.get();
    ASSERT_FALSE(readResult.ok());
    ASSERT_FALSE(writeResult.ok());
    EXPECT_EQ(readResult.error().message(), "use of closed connection");
    EXPECT_EQ(writeResult.error().message(), "use of closed connection");
    EXPECT_EQ(readResult.error().kind(), ErrorKind::Closed);
    EXPECT_EQ(writeResult.error().kind(), ErrorKind::Closed);
    server->close();  // again: nothing happens
    uint8_t byte = 0;
    EXPECT_EQ(server->readSome(std::span(&byte, 1)).error().message(), "use of closed connection");
}

TEST_F(TlsStreamTest, DeadlineEndsWaitingOperationsUntilItIsCleared) {
    connect();
    server->setDeadline(Clock::now() + 200ms);
    ASSERT_TRUE(server->deadline().has_value());
    uint8_t byte = 0;
    auto started = Clock::now();
    auto timedOut = server->readSome(std::span(&byte, 1));
    ASSERT_FALSE(timedOut.ok());
    EXPECT_EQ(timedOut.error().message(), "i/o timeout");
    EXPECT_EQ(timedOut.error().kind(), ErrorKind::TimedOut);
    EXPECT_GE(Clock::now() - started, 190ms);

    server->setDeadline(std::nullopt);
    EXPECT_FALSE(server->deadline().has_value());
    ASSERT_TRUE(client->write(bytesOf("z")).ok());
    auto n = server->readSome(std::span(&byte, 1));
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(byte, 'z');

    // A handshake with a peer that never answers ends the same way.
    auto [serverFd, silentFd] = tcpPair();
    auto silent =
        TlsStream::wrap(std::move(serverFd), identity.tlsConfig(), TlsStream::Role::Server);
    ASSERT_TRUE(silent.ok());
    (*silent)->setDeadline(Clock::now() + 100ms);
    auto handshake = (*silent)->handshake();
    ASSERT_FALSE(handshake.ok());
    EXPECT_EQ(handshake.error().message(), "i/o timeout");
}

TEST_F(TlsStreamTest, PeerEndingTheConnectionReadsAsEndOfStream) {
    for (bool closeNotify : {true, false}) {
        connect();
        if (closeNotify) {
            client->close();  // TLS closing alert, then TCP shutdown
        } else {
            client.reset();  // the socket just goes
        }
        uint8_t byte = 0;
        auto r = server->readSome(std::span(&byte, 1));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "EOF") << closeNotify;
        EXPECT_EQ(r.error().kind(), ErrorKind::EndOfStream) << closeNotify;
    }
}

TEST_F(TlsStreamTest, WritingToAVanishedPeerFailsWithoutSigpipe) {
    std::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test process
    connect();
    client.reset();  // the peer's socket is gone: the kernel answers with a reset
    const std::string chunk(100000, 'y');
    Result<void> written;
    for (int i = 0; i < 100 && written.ok(); ++i)
        written = server->write(bytesOf(chunk));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message().rfind("write: ", 0), 0u) << written.error();
}

TEST_F(TlsStreamTest, ClientSeesTheCertificateAndHalfClosesWhileThePeerAnswers) {
    connect();
    X509Ptr presented = client->peerCertificate();
    ASSERT_NE(presented, nullptr);
    unsigned char* der = nullptr;
    int length = i2d_X509(presented.get(), &der);
    ASSERT_GT(length, 0);
    EXPECT_EQ(sha256(std::span(der, static_cast<size_t>(length))), identity.fingerprint);
    OPENSSL_free(der);
    EXPECT_EQ(server->peerCertificate(), nullptr) << "the client presents none";

    ASSERT_TRUE(client->write(bytesOf("last request")).ok());
    client->closeWrite();
    EXPECT_EQ(readString(*server, 12), "last request");
    uint8_t byte = 0;
    auto ended = server->readSome(std::span(&byte, 1));
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().kind(), ErrorKind::EndOfStream) << ended.error();
    // The other direction stays open until the server ends it.
    ASSERT_TRUE(server->write(bytesOf("answer")).ok());
    server->close();
    EXPECT_EQ(readString(*client, 6), "answer");
    auto after = client->readSome(std::span(&byte, 1));
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().kind(), ErrorKind::EndOfStream) << after.error();
}

// The peer says its last words and goes; this side's writes then fail. The client still
// reads those words and the end, as a Mac does; the server is done with the connection.
TEST_F(TlsStreamTest, AfterAFailedWriteOnlyTheClientReadsOn) {
    for (bool clientWrites : {true, false}) {
        connect();
        std::shared_ptr<TlsStream>& writer = clientWrites ? client : server;
        std::shared_ptr<TlsStream>& leaver = clientWrites ? server : client;
        ASSERT_TRUE(leaver->write(bytesOf("last words")).ok());
        leaver.reset();
        const std::string chunk(100000, 'y');
        Result<void> written;
        for (int i = 0; i < 100 && written.ok(); ++i)
            written = writer->write(bytesOf(chunk));
        ASSERT_FALSE(written.ok()) << clientWrites;
        EXPECT_EQ(written.error().message().rfind("write: ", 0), 0u) << written.error();
        if (clientWrites) {
            EXPECT_EQ(readString(*writer, 10), "last words");
            uint8_t byte = 0;
            auto after = writer->readSome(std::span(&byte, 1));
            ASSERT_FALSE(after.ok());
            EXPECT_EQ(after.error().kind(), ErrorKind::EndOfStream) << after.error();
        } else {
            uint8_t byte = 0;
            auto after = writer->readSome(std::span(&byte, 1));
            ASSERT_FALSE(after.ok());
            EXPECT_EQ(after.error().message(), "tls: connection failed earlier");
        }
    }
}

}  // namespace
}  // namespace qv
