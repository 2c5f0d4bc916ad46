#include "storage/identity.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/format.h"
#include "base/log.h"
#include "storage/private_file.h"

namespace qv {
namespace {

constexpr const char* kCommonName = "Quorvane Agent";
constexpr int kValidityYears = 30;

std::string identityPath() {
    return (std::filesystem::path(configDir()) / "identity.pem").string();
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

Result<std::string> derOf(X509* cert) {
    int length = i2d_X509(cert, nullptr);
    if (length <= 0)
        return openSslError("encode certificate");
    std::string der(static_cast<size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(cert, &out) != length)
        return openSslError("encode certificate");
    return der;
}

Result<void> addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (extension == nullptr)
        return openSslError("certificate extension");
    int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    if (added != 1)
        return openSslError("certificate extension");
    return {};
}

// A certificate of its own for `key`: serial below 2^62, subject and issuer CN only, valid
// from an hour ago for 30 calendar years, signing for TLS servers only, nothing else.
Result<X509Ptr> makeCertificate(EVP_PKEY* key) {
    X509Ptr cert(X509_new());
    if (!cert)
        return openSslError("create certificate");

    uint8_t serialBytes[8];
    if (auto random = systemRandom(serialBytes); !random)
        return random.error();
    serialBytes[0] &= 0x3F;  // uniform below 2^62
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
        BN_bin2bn(serialBytes, sizeof serialBytes, nullptr), &BN_free);
    if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
        return openSslError("certificate serial");
    }

    time_t now = std::time(nullptr);
    struct tm later {};
    localtime_r(&now, &later);
    later.tm_year += kValidityYears;
    later.tm_isdst = -1;
    time_t notAfter = mktime(&later);
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &now) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) == nullptr) {
        return openSslError("certificate validity");
    }

    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(kCommonName), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
        return openSslError("certificate subject");
    }
    if (auto e = addExtension(cert.get(), NID_key_usage, "critical,digitalSignature"); !e) {
        return e.error();
    }
    if (auto e = addExtension(cert.get(), NID_ext_key_usage, "serverAuth"); !e)
        return e.error();
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0)
        return openSslError("sign certificate");
    return cert;
}

// The two PEM blocks of a new identity file: the certificate, then the SEC 1 key.
Result<std::string> newIdentityPem() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        return openSslError("generate key");
    auto cert = makeCertificate(key.get());
    if (!cert)
        return cert.error();

    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert->get()) != 1) {
        return openSslError("encode certificate");
    }
    if (PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) != 1) {
        return openSslError("encode private key");
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// One block of PEM text as OpenSSL hands it out.
struct PemBlock {
    char* label = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    PemBlock() = default;
    PemBlock(const PemBlock&) = delete;
    PemBlock& operator=(const PemBlock&) = delete;
    ~PemBlock() {
        OPENSSL_free(label);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
};

Result<Identity> parseIdentity(const std::string& text) {
    auto cert = parseCertificatePem(text);
    if (!cert)
        return cert.error();
    return newIdentity(std::move(*cert));
}

}  // namespace

std::string configDir() {
    namespace fs = std::filesystem;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home != nullptr ? home : "") / ".config";
    }
    return (base / "quorvane").lexically_normal().string();
}

std::string Identity::shortID() const {
    return hexString(std::string_view(reinterpret_cast<const char*>(fingerprint.data()), 8));
}

Result<Certificate> parseCertificatePem(const std::string& text) {
    BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!in)
        return openSslError("read PEM");
    Certificate result;
    ERR_clear_error();
    for (;;) {
        PemBlock block;
        if (PEM_read_bio(in.get(), &block.label, &block.header, &block.data, &block.length) != 1) {
            unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();  // the end of the text
                break;
            }
            return openSslError("read PEM");
        }
        std::string_view name(block.label);
        const unsigned char* p = block.data;
        const long length = block.length;
        if (name == "CERTIFICATE") {
            X509Ptr cert(d2i_X509(nullptr, &p, length));
            if (!cert)
                return openSslError("parse certificate");
            result.chain.push_back(std::move(cert));
        } else if (!result.key && (name == "PRIVATE KEY" || endsWith(name, " PRIVATE KEY"))) {
            // The DER tells PKCS #8 from the traditional forms (SEC 1, PKCS #1) by itself.
            result.key.reset(d2i_AutoPrivateKey(nullptr, &p, length));
            if (!result.key)
                return openSslError("parse private key");
        }
    }
    if (result.chain.empty())
        return Error("no CERTIFICATE block found");
    if (!result.key)
        return Error("no PRIVATE KEY block found");
    if (X509_check_private_key(result.chain.front().get(), result.key.get()) != 1) {
        ERR_clear_error();
        return Error("private key does not match certificate");
    }
    return result;
}

Result<Identity> newIdentity(Certificate cert) {
    if (cert.chain.empty() || !cert.key)
        return Error("certificate without chain or key");
    auto der = derOf(cert.chain.front().get());
    if (!der)
        return der.error();

    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx)
        return openSslError("TLS settings");
    // TLS 1.3 only; no client certificates (the default); no session resumption, which
    // the agent has no use for: every connection runs a full handshake.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_use_certificate(ctx.get(), cert.chain.front().get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), cert.key.get()) != 1) {
        return openSslError("TLS settings");
    }
    for (size_t i = 1; i < cert.chain.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx.get(), cert.chain[i].get()) != 1) {
            return openSslError("TLS settings");
        }
    }

    Identity identity;
    identity.fingerprint =
        sha256(std::span(reinterpret_cast<const uint8_t*>(der->data()), der->size()));
    identity.cert_ = std::make_shared<const Certificate>(std::move(cert));
    identity.tls_ = std::shared_ptr<SSL_CTX>(ctx.release(), OpenSslFree());
    return identity;
}

Result<Identity> loadOrCreateIdentity() {
    const std::string path = identityPath();
    // The key is only as private as its directory; an identity that loads is never saved,
    // so the directory is looked at here.
    if (auto own = checkPrivateDirectory(configDir()); !own)
        return own.error();
    // A file that is there but cannot be read (no permission, a link that is not honoured)
    // is never replaced: the Macs that paired with its key would all have to pair again. The
    // error says why, and what to do.
    auto text = readPrivateFile(path);
    if (!text)
        return text.error();
    if (*text) {
        auto identity = parseIdentity(**text);
        if (identity)
            return identity;
        log("identity unreadable, making a new one: ", identity.error());
        // Kept for the user rather than overwritten: it may be a key worth recovering.
        if (auto moved = moveAside(path))
            log("moved the unreadable identity to ", *moved);
        else
            log("could not move the unreadable identity aside: ", moved.error());
    }
    auto pem = newIdentityPem();
    if (!pem)
        return pem.error();
    if (auto saved = savePrivateFile(path, *pem); !saved)
        return saved.error();
    // What is returned is what a later start will read: the bytes now on disk.
    auto written = readPrivateFile(path);
    if (!written)
        return written.error();
    if (!*written)
        return Error("read " + path + ": gone right after it was saved");
    return parseIdentity(**written);
}

}  // namespace qv
