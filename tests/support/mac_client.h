// The Mac's side of the agent's two channels, for tests: a TLS client that runs the opening
// exchange (authenticate or pair) and then speaks the control channel (screen size, mouse,
// keyboard and clipboard messages) or reads the audio channel (header, raw samples).
//
// One thread uses a client at a time. Every operation waits at most the client's timeout.
// The first connect makes the test process ignore SIGPIPE, as the Mac would see a write to a
// closed connection as an error.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace qv::test {

// A plain TCP connection, for peers that never speak TLS.
Result<UniqueFd> connectTcp(const std::string& host, uint16_t port);

// The agent's audio header: tag 'a', then rate, channels, bits and format.
struct AudioHeader {
    uint8_t tag = 0;
    uint32_t sampleRate = 0;
    uint8_t channels = 0;
    uint8_t bitsPerSample = 0;
    uint8_t format = 0;
};

class MacClient {
  public:
    struct Options {
        std::chrono::milliseconds timeout{10000};
        // The highest TLS version offered, e.g. TLS1_2_VERSION; 0 for the library's default.
        int maxTlsVersion = 0;
    };

    // Connects over TCP and runs the TLS handshake.
    static Result<std::unique_ptr<MacClient>> connect(const std::string& host, uint16_t port,
                                                      Options options);
    static Result<std::unique_ptr<MacClient>> connect(const std::string& host, uint16_t port) {
        return connect(host, port, Options{});
    }
    ~MacClient();
    MacClient(const MacClient&) = delete;
    MacClient& operator=(const MacClient&) = delete;

    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    // This end's address as the agent sees it ("127.0.0.1:port").
    std::string localAddress() const;

    // The DER bytes of the certificate the agent presented, and their SHA-256.
    const std::string& serverCertificateDer() const { return serverCertificate_; }
    std::array<uint8_t, 32> serverFingerprint() const;
    // The pairing code as the Mac computes it from the certificate it received.
    std::string expectedCode(std::string_view nonce) const;

    // --- Opening exchange ---
    // Sends 'A' with the token and returns the agent's reply byte.
    Result<uint8_t> authenticate(std::string_view token);
    struct PairReply {
        uint8_t reply = 0;  // 'T' or 'N'
        std::string token;  // with 'T'
    };
    // Sends 'P' with the name and nonce and waits for the reply (at most the timeout; the
    // dialog may be open that long). A connection closed without a reply is the error "EOF".
    Result<PairReply> pair(std::string_view name, std::string_view nonce);

    // --- Control channel ---
    struct ScreenSize {
        uint16_t width = 0;
        uint16_t height = 0;
    };
    Result<ScreenSize> readScreenSize();  // expects 'h'
    Result<void> sendMouse(const std::array<uint8_t, 7>& report);
    Result<void> sendKeyboard(const std::array<uint8_t, 7>& report);
    Result<void> sendClipboard(std::string_view text);
    Result<std::string> readClipboard();  // expects 'c'

    // --- Audio channel ---
    Result<AudioHeader> readAudioHeader();

    // --- Bytes ---
    Result<void> send(std::string_view bytes);
    Result<uint8_t> readByte();
    Result<std::string> read(size_t count);  // exactly count bytes
    // What one TLS record brought: the bytes of one write of the agent (up to 16 KiB).
    Result<std::string> readRecord();
    // Reads until the agent ends the connection and returns what came before the end; the
    // error "timeout" when it stays open.
    Result<std::string> readUntilClosed();

    // Ends the Mac's direction (TLS closing alert, then TCP half-close); replies can still
    // be read.
    void closeWrite();

  private:
    MacClient() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::chrono::milliseconds timeout_{10000};
    std::string serverCertificate_;
};

}  // namespace qv::test
