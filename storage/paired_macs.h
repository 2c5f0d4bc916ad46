// The store of paired Macs: pairing token -> the name the Mac gave, in memory and in
// "paired.json" in the configuration directory.
//
// One per process, loaded before anything else runs. Every method may be called from any
// thread at once; one lock covers the map and every save or removal of the file, and no
// other lock is taken while it is held.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace qv {

class PairedMacs {
  public:
    // An empty store that saves to `path`.
    explicit PairedMacs(std::string path) : path_(std::move(path)) {}

    // True only for a token of the store that is at least 32 bytes long. Takes as long
    // whichever stored token the presented one shares a prefix with: it compares SHA-256
    // digests, every one of them in full. When the token is stored, `connection` (unless
    // empty) is closed by every later forgetAll: the connections authenticated with stored
    // tokens go with them. Checking and keeping are one step under the store's lock, so no
    // forget falls between them.
    bool admit(std::string_view token, std::weak_ptr<Stream> connection);

    // Makes a new token (64 lower-case hexadecimal digits from 32 random bytes), records it
    // with `name` and saves the file. A failed save takes the entry back: the token was
    // never handed out, so no later save writes it.
    Result<std::string> add(const std::string& name);

    // Takes back a pairing whose token never reached its Mac, in memory and on disk.
    Result<void> remove(const std::string& token);

    // The names of all pairings, duplicates included, in no defined order.
    std::vector<std::string> names();

    // Forgets every pairing, in memory and on disk, and closes every connection admitted
    // until now that is still open. The file is deleted (a missing file is
    // fine); when it cannot be, it is replaced by an empty store through the usual save, so
    // the pairings never come back after a restart. The error says that both failed; the
    // memory is emptied in every case. A symbolic link in the file's place stays: the file
    // it reaches gets the empty store (or the error says why it cannot).
    Result<void> forgetAll();

    // The file form: one compact JSON object, members sorted by token, < > & escaped.
    static std::string encode(const std::map<std::string, std::string>& macs);
    // The pairings of a file's text; nothing unless it parses as a JSON object. Members whose
    // value is not a string are dropped.
    static std::optional<std::map<std::string, std::string>> decode(std::string_view text);

  private:
    friend std::unique_ptr<PairedMacs> loadPairedMacs();
    friend struct PairedMacsAccess;  // storage/paired_macs_testing.h

    // Rebuilds `digests_` from `macs_`; called with `mu_` held.
    void digestTokens();
    // forgetAll's work under `mu_`; hands over the admitted connections, to be closed after.
    Result<void> forgetAllLocked(std::vector<std::weak_ptr<Stream>>& admitted);

    std::mutex mu_;
    const std::string path_;
    std::map<std::string, std::string> macs_;
    // SHA-256 of each token of `macs_` that is long enough to be accepted.
    std::vector<std::array<uint8_t, 32>> digests_;
    // The connections admit() let in; those that have ended are dropped on each admit.
    std::vector<std::weak_ptr<Stream>> admitted_;
};

// The store of configDir()/paired.json, read as readPrivateFile reads (through a link of
// the user's own). Never fails: a missing file gives an empty store, and so does one that
// cannot be read, with one line that says why. A file that does not parse as a JSON object is moved
// aside first (see moveAside), so that the next pairing does not overwrite pairings a user may
// still get back; members whose value is not a string are dropped.
std::unique_ptr<PairedMacs> loadPairedMacs();

}  // namespace qv
