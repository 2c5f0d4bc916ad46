#include "storage/paired_macs.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/log.h"
#include "storage/identity.h"
#include "storage/private_file.h"
#include "tls/crypto.h"

namespace qv {
namespace {

constexpr size_t kTokenBytes = 32;
constexpr size_t kMinimumTokenLength = 32;

Sha256 digestOf(std::string_view token) {
    return sha256(std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
}

}  // namespace

std::string PairedMacs::encode(const std::map<std::string, std::string>& macs) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [token, name] : macs)
        object[token] = name;
    // A name comes from the network and need not be valid UTF-8: each invalid byte becomes
    // U+FFFD, so the file always stays readable.
    std::string compact = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Outside strings JSON has no < > &, so every one of them here belongs to a string.
    std::string text;
    text.reserve(compact.size());
    for (char c : compact) {
        switch (c) {
            case '<':
                text += "\\u003c";
                break;
            case '>':
                text += "\\u003e";
                break;
            case '&':
                text += "\\u0026";
                break;
            default:
                text += c;
        }
    }
    return text;
}

std::unique_ptr<PairedMacs> loadPairedMacs() {
    auto store =
        std::make_unique<PairedMacs>((std::filesystem::path(configDir()) / "paired.json").string());
    // Tokens planted by another user in a folder of theirs are never loaded (and nothing is
    // saved there either: saving checks the folder again).
    if (auto own = refuseForeignDirectory(configDir()); !own) {
        log("pairings not loaded: ", own.error());
        return store;
    }
    // A file that is there and cannot be read is said so: its Macs are refused from now on,
    // and the user should learn why.
    auto text = readPrivateFile(store->path_);
    if (!text) {
        log("pairings not loaded: ", text.error());
        return store;
    }
    if (!*text)
        return store;
    if (auto macs = PairedMacs::decode(**text)) {
        store->macs_ = std::move(*macs);
        store->digestTokens();
        return store;
    }
    if (auto moved = moveAside(store->path_))
        log("paired.json is damaged, moved it to ", *moved, " and starting with no pairings");
    else
        log("paired.json is damaged, starting with no pairings: ", moved.error());
    return store;
}

std::optional<std::map<std::string, std::string>> PairedMacs::decode(std::string_view text) {
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object())
        return std::nullopt;
    std::map<std::string, std::string> macs;
    for (const auto& [token, name] : parsed.items()) {
        if (name.is_string())
            macs[token] = name.get<std::string>();
    }
    return macs;
}

void PairedMacs::digestTokens() {
    digests_.clear();
    for (const auto& entry : macs_) {
        if (entry.first.size() >= kMinimumTokenLength)
            digests_.push_back(digestOf(entry.first));
    }
}

bool PairedMacs::admit(std::string_view token, std::weak_ptr<Stream> connection) {
    // The length of the presented token is no secret; its bytes are compared only through
    // their digest, so how far they match a stored token shows in no timing.
    if (token.size() < kMinimumTokenLength)
        return false;
    const Sha256 presented = digestOf(token);
    std::lock_guard lock(mu_);
    int matches = 0;
    for (const auto& stored : digests_)
        matches |= CRYPTO_memcmp(stored.data(), presented.data(), presented.size()) == 0;
    if (matches == 0)
        return false;
    if (!connection.expired()) {
        // A day of sessions must not grow the list.
        std::erase_if(admitted_, [](const std::weak_ptr<Stream>& kept) { return kept.expired(); });
        admitted_.push_back(std::move(connection));
    }
    return true;
}

Result<std::string> PairedMacs::add(const std::string& name) {
    std::array<uint8_t, kTokenBytes> random{};
    if (auto filled = systemRandom(random); !filled)
        return filled.error();
    std::string token =
        hexString(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));

    std::lock_guard lock(mu_);
    macs_[token] = name;
    digestTokens();
    if (auto saved = savePrivateFile(path_, encode(macs_)); !saved) {
        // No Mac gets this token: it must not reach the file with a later save either.
        macs_.erase(token);
        digestTokens();
        return saved.error();
    }
    return token;
}

Result<void> PairedMacs::remove(const std::string& token) {
    std::lock_guard lock(mu_);
    if (macs_.erase(token) == 0)
        return {};
    digestTokens();
    return savePrivateFile(path_, encode(macs_));
}

std::vector<std::string> PairedMacs::names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> result;
    result.reserve(macs_.size());
    for (const auto& entry : macs_)
        result.push_back(entry.second);
    return result;
}

Result<void> PairedMacs::forgetAll() {
    std::vector<std::weak_ptr<Stream>> admitted;
    Result<void> forgotten = forgetAllLocked(admitted);
    // Closed once the lock is released: a close may wait for the connection's own lock.
    for (const auto& kept : admitted) {
        if (auto connection = kept.lock())
            connection->close();
    }
    return forgotten;
}

Result<void> PairedMacs::forgetAllLocked(std::vector<std::weak_ptr<Stream>>& admitted) {
    std::lock_guard lock(mu_);
    admitted.swap(admitted_);
    macs_.clear();
    digests_.clear();
    // A link the user keeps (a dotfiles manager's) stays, and the file it reaches is emptied:
    // deleting the link would leave the pairings in that file, to come back with the link.
    if (isSymbolicLink(path_))
        return savePrivateFile(path_, encode(macs_));
    if (::unlink(path_.c_str()) == 0 || errno == ENOENT)
        return {};
    Error removal = Error::fromErrno("remove " + path_, errno);
    if (auto emptied = savePrivateFile(path_, encode(macs_)); !emptied) {
        return Error(
            removal.message() + "; replacing it with an empty store: " + emptied.error().message(),
            emptied.error());
    }
    return {};
}

}  // namespace qv
