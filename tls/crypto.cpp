/*
 * Wraps OpenSSL and getrandom so that callers get owned objects, Error values and fixed-size
 * digests. Failures of the random source are returned, while a failed hash ends the process, which
 * lets sha256 and pairingCode return plain values.
 */
#include "tls/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qv {

void OpenSslFree::operator()(X509* p) const {
    X509_free(p);
}
void OpenSslFree::operator()(EVP_PKEY* p) const {
    EVP_PKEY_free(p);
}
void OpenSslFree::operator()(BIO* p) const {
    // Frees a whole chain of BIOs, not just the one pointed to.
    BIO_free_all(p);
}
void OpenSslFree::operator()(SSL* p) const {
    SSL_free(p);
}
void OpenSslFree::operator()(SSL_CTX* p) const {
    SSL_CTX_free(p);
}

Error openSslError(std::string_view what) {
    std::string text(what);
    text += ": ";
    // Takes the oldest queued error, usually the closest to the cause.
    unsigned long code = ERR_get_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    if (reason != nullptr) {
        text += reason;
    } else if (code != 0) {
        // Some codes have no reason text, system errors in OpenSSL 3 among them; the generic form
        // still shows the number.
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += buf;
    } else {
        text += "failed";
    }
    // Later entries are dropped too, so they can't be blamed on the next failing call.
    ERR_clear_error();
    return Error(std::move(text));
}

Result<void> systemRandom(std::span<uint8_t> bytes) {
    size_t done = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what is filled. An empty span succeeds without a call.
    while (done < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error::fromErrno("getrandom", errno);
        done += static_cast<size_t>(n);
    }
    return {};
}

Sha256 sha256(std::span<const uint8_t> first, std::span<const uint8_t> second) {
    Sha256 digest{};
    // Two updates hash the inputs as if joined, with no separator or length between them; an empty
    // second adds nothing.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // SHA-256 of bytes in memory fails only when memory runs out.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), first.data(), first.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), second.data(), second.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr) != 1) {
        std::abort();
    }
    return digest;
}

std::string pairingCode(const std::array<uint8_t, 32>& fingerprint, std::string_view nonce) {
    Sha256 digest = sha256(fingerprint,
                           std::span(reinterpret_cast<const uint8_t*>(nonce.data()), nonce.size()));
    // Bytes 00 0F 42 41 make 1000001, which leaves 1 and prints as "000001". Each byte is widened
    // to unsigned first, as a shift by 24 could overflow a signed int.
    uint32_t value = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
                     (uint32_t{digest[2]} << 8) | uint32_t{digest[3]};
    char code[8];
    std::snprintf(code, sizeof code, "%06u", value % 1000000u);
    return code;
}

}  // namespace qv
