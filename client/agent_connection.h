// The Mac's side of the agent's two channels: a TLS client that runs the opening exchange
// (authenticate or pair) and then speaks the control channel (screen size, mouse, keyboard
// and clipboard messages) or reads the audio channel (header, raw samples), all as
// protocol/protocol.h lays them out. The diagnostic client and the tests reach the agent
// through it; the agent itself never uses it. The bytes travel over the agent's own TLS
// stream (tls/tls_stream.h) in its client role.
//
// One thread uses a connection at a time. Every operation waits at most the connection's
// timeout; one that runs out fails with the error "timeout". Opening the first connection
// makes the process ignore SIGPIPE, so that a write to a connection the agent has closed is
// an error, as it is for the Mac, rather than the end of the process.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "protocol/protocol.h"
#include "tls/crypto.h"

namespace qv::client {

// A plain TCP connection with no-delay on, to the first address of `host` that accepts
// within `timeout` (which all the addresses share). Errors read "connect HOST:PORT: why",
// with the reason alone as their cause.
Result<UniqueFd> connectTcp(const std::string& host, uint16_t port,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The audio channel's header, its fields read (kAudioHeader is the one the agent sends).
struct AudioHeader {
    uint8_t tag = 0;
    uint32_t sampleRate = 0;
    uint8_t channels = 0;
    uint8_t bitsPerSample = 0;
    uint8_t format = 0;
};
// The payloads of the Mac's reports.
using Report = std::array<uint8_t, kReportSize>;
// Keyboard: the HID boot-keyboard modifier byte, then up to six usages (page 0x07).
Report keyboardReport(uint8_t modifiers, std::initializer_list<uint8_t> usages = {});
// Mouse: buttons held (0x01 left, 0x02 right, 0x04 middle), motion, wheel steps.
Report mouseReport(uint8_t buttons, int16_t dx = 0, int16_t dy = 0, int8_t vertical = 0,
                   int8_t horizontal = 0);

class AgentConnection {
  public:
    using ScreenSize = qv::ScreenSize;
    using AudioHeader = client::AudioHeader;

    struct Options {
        std::chrono::milliseconds timeout{10000};
        // The highest TLS version offered, e.g. TLS1_2_VERSION; 0 for the library's default.
        int maxTlsVersion = 0;
    };

    // Connects over TCP and runs the TLS handshake. The agent's certificate is not checked
    // here: the pairing code checks it once, and a caller pins it afterwards.
    static Result<std::unique_ptr<AgentConnection>> connect(const std::string& host, uint16_t port,
                                                            Options options);
    static Result<std::unique_ptr<AgentConnection>> connect(const std::string& host,
                                                            uint16_t port) {
        return connect(host, port, Options{});
    }
    ~AgentConnection();
    AgentConnection(const AgentConnection&) = delete;
    AgentConnection& operator=(const AgentConnection&) = delete;

    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    // This end's address as the agent sees it ("127.0.0.1:port").
    std::string localAddress() const;

    // The DER bytes of the certificate the agent presented, and their SHA-256.
    const std::string& certificateDer() const { return certificate_; }
    Sha256 fingerprint() const;
    // The pairing code as the Mac computes it, from the certificate it received and the
    // nonce it sends: equal to the agent's only when nobody sits in between.
    std::string pairingCode(std::string_view nonce) const;

    // --- Opening exchange ---
    // The token, name and nonce travel as short strings, so each is at most 255 bytes.
    // Sends 'A' with the token and returns the agent's reply byte ('Y' or 'N').
    Result<uint8_t> authenticate(std::string_view token);
    struct PairReply {
        uint8_t reply = 0;  // 'T' or 'N'
        std::string token;  // with 'T'
    };
    // Sends 'P' with the name and nonce and waits for the reply (at most the timeout; the
    // dialog may be open two minutes). A connection closed without a reply is "EOF".
    Result<PairReply> pair(std::string_view name, std::string_view nonce);

    // --- Control channel ---
    Result<ScreenSize> readScreenSize();  // expects 'h'
    Result<void> sendMouse(const Report& report);
    Result<void> sendKeyboard(const Report& report);
    Result<void> sendClipboard(std::string_view text);
    Result<std::string> readClipboard();  // expects 'c'

    // --- Audio channel ---
    Result<AudioHeader> readAudioHeader();

    // --- Bytes ---
    Result<void> send(std::string_view bytes);
    Result<uint8_t> readByte();
    // Exactly `count` bytes; "EOF" when the stream ends first, "unexpected EOF" when it
    // ends after part of them.
    Result<std::string> read(size_t count);
    // What one TLS record brought: the bytes of one write of the agent (up to 16 KiB).
    Result<std::string> readRecord();
    // Reads until the agent ends the connection and returns what came before the end;
    // "timeout" when it stays open.
    Result<std::string> readUntilClosed();

    // Ends the Mac's direction (TLS closing alert, then TCP half-close); the agent's
    // bytes can still be read.
    void closeWrite();
    // Ends the Mac's direction and waits until the agent has read everything before it and
    // closed its side, dropping what it sends meanwhile. A connection that is simply
    // dropped can lose the last messages: a close with unread data resets the connection.
    Result<void> finish();

  private:
    AgentConnection();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::chrono::milliseconds timeout_{10000};
    std::string certificate_;
};

}  // namespace qv::client
