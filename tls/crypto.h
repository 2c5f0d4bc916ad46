// The cryptographic pieces both ends of a channel share: owners for OpenSSL objects, the
// text of OpenSSL errors, the system's random source, SHA-256 and the pairing code.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

struct OpenSslFree {
    void operator()(X509* p) const;
    void operator()(EVP_PKEY* p) const;
    void operator()(BIO* p) const;
    void operator()(SSL* p) const;
    void operator()(SSL_CTX* p) const;
};
using X509Ptr = std::unique_ptr<X509, OpenSslFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree>;

// Drains this thread's OpenSSL error queue into one Error: "what: <reason of the first
// error>", or "what: failed" when the queue was empty.
Error openSslError(std::string_view what);

// Fills `bytes` from the kernel's cryptographic random source (getrandom).
Result<void> systemRandom(std::span<uint8_t> bytes);

using Sha256 = std::array<uint8_t, 32>;
Sha256 sha256(std::span<const uint8_t> first, std::span<const uint8_t> second = {});

// The six digits the user compares with the Mac's: SHA-256 of the fingerprint followed by
// the nonce, its first four bytes big-endian, modulo 1,000,000, zero-padded.
std::string pairingCode(const std::array<uint8_t, 32>& fingerprint, std::string_view nonce);

}  // namespace qv
