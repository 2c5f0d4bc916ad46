// The agent's one persistent identity: a P-256 key with a self-signed certificate, kept in
// "identity.pem" in the configuration directory, and what the TLS server presents.
//
// Made once at start-up before any connection is accepted; afterwards it is only read, by
// any number of threads at once, without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tls/crypto.h"

namespace qv {

// The configuration directory: $XDG_CONFIG_HOME/quorvane when XDG_CONFIG_HOME is absolute,
// otherwise $HOME/.config/quorvane (".config/quorvane" without HOME), cleaned lexically.
// Only computes the path.
std::string configDir();

// A TLS certificate: the chain (the agent's own certificate first) and its private key.
struct Certificate {
    std::vector<X509Ptr> chain;
    PkeyPtr key;
};

class Identity {
  public:
    // SHA-256 of the DER bytes of the first certificate of the chain.
    std::array<uint8_t, 32> fingerprint{};

    // The first 8 bytes of the fingerprint as 16 lower-case hexadecimal digits.
    std::string shortID() const;

    // The TLS server settings every connection is accepted with: this certificate, TLS 1.3
    // only, no client certificates. Made once, since the identity never changes; OpenSSL
    // lets any number of threads make connections from it at once.
    SSL_CTX* tlsConfig() const { return tls_.get(); }

  private:
    friend Result<Identity> newIdentity(Certificate cert);
    friend struct IdentityAccess;  // storage/identity_testing.h
    std::shared_ptr<const Certificate> cert_;
    std::shared_ptr<SSL_CTX> tls_;
};

// Wraps a loaded certificate: computes the fingerprint and the TLS settings.
Result<Identity> newIdentity(Certificate cert);

// Reads the PEM text of a certificate chain with its key: every "CERTIFICATE" block in
// order, the first "PRIVATE KEY" or "… PRIVATE KEY" block, others skipped, in any order.
// The key must belong to the first certificate; validity dates are not looked at.
Result<Certificate> parseCertificatePem(const std::string& text);

// Loads configDir()/identity.pem (through a link of the user's own, as readPrivateFile
// reads), or makes, saves and reloads a new identity when the file is missing or does not
// parse (the latter is logged). A file that is there but cannot be read is an error that
// says why: it is never replaced.
Result<Identity> loadOrCreateIdentity();

}  // namespace qv
