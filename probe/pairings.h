// The probe's pairings: for each agent, by the HOST the user named it with, the token it
// handed out, the fingerprint of the certificate it presented while pairing (pinned: a
// later connection that presents another certificate is refused before the token is sent)
// and the name the probe gave itself.
//
// Kept in "pairings.json" in probeConfigDir(), written whole through the private-file
// helper (0600 in a 0700 folder). One thread uses a store at a time.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/error.h"

namespace qv::probe {

// $XDG_CONFIG_HOME/quorvane-probe when XDG_CONFIG_HOME is absolute, otherwise
// $HOME/.config/quorvane-probe: beside the agent's own folder, by the same rule.
std::string probeConfigDir();

struct Pairing {
    std::string token;
    std::string fingerprint;  // SHA-256 of the certificate's DER bytes, lower-case hex
    std::string name;
    bool operator==(const Pairing&) const = default;
};

class PairingStore {
  public:
    // The store of probeConfigDir()/pairings.json, or of `path`. A missing file is an empty
    // store; one that cannot be read or is not a pairings file is an error, so that a save
    // never replaces what it could not read. Entries that lack a field are dropped.
    static Result<PairingStore> load();
    static Result<PairingStore> load(const std::string& path);

    std::optional<Pairing> find(const std::string& host) const;
    // Records the pairing for `host`, replacing an older one, and saves the file.
    Result<void> save(const std::string& host, const Pairing& pairing);

    const std::string& path() const { return path_; }

  private:
    explicit PairingStore(std::string path) : path_(std::move(path)) {}
    std::string path_;
    std::map<std::string, Pairing> pairings_;
};

}  // namespace qv::probe
