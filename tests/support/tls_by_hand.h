// A TLS 1.3 client whose records the test sends itself, over a plain socket, so that a
// handshake can be cut anywhere: after any byte of the ClientHello, or inside the client's
// second flight. The server's certificate is not checked.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "tls/crypto.h"

namespace qv::test {

class TlsByHand {
  public:
    TlsByHand();
    TlsByHand(const TlsByHand&) = delete;
    TlsByHand& operator=(const TlsByHand&) = delete;

    // The ClientHello, as the bytes the client would send first.
    std::string firstFlight();
    // Reads the server's answer from `fd` until the client has its next flight (its
    // Finished), and returns that flight's bytes without sending them.
    Result<std::string> secondFlight(int fd, std::chrono::milliseconds timeout);

  private:
    std::string drainOutput();

    SslCtxPtr context_;
    SslPtr ssl_;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
};

}  // namespace qv::test
