/*
 * Keeps the probe's pairings in memory, keyed by host, and mirrors them in one JSON file in a
 * directory beside the one configDir() names. Loading reads the file once and remembers its path;
 * lookups then use only the map, and each save rewrites the whole file from it.
 */
#include "probe/pairings.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "storage/identity.h"
#include "storage/private_file.h"

namespace qv::probe {

std::string probeConfigDir() {
    return (std::filesystem::path(configDir()).parent_path() / "quorvane-probe").string();
}

Result<PairingStore> PairingStore::load() {
    return load((std::filesystem::path(probeConfigDir()) / "pairings.json").string());
}

Result<PairingStore> PairingStore::load(const std::string& path) {
    PairingStore store(path);
    std::error_code error;
    // Only a definite absence gives an empty store. If the check itself fails, the read below is
    // still tried, so its error reaches the caller.
    if (!std::filesystem::exists(path, error) && !error)
        return store;
    auto text = readWholeFile(path);
    if (!text)
        return Error::wrap("read pairings", text.error());
    auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    // Text that is not JSON parses to a discarded value, which is no object either, so it ends
    // here without an exception.
    if (!parsed.is_object())
        return Error(path + " is not a pairings file: move it away to start afresh");
    for (const auto& [host, entry] : parsed.items()) {
        if (!entry.is_object())
            continue;
        auto field = [&entry = entry](const char* name) -> std::optional<std::string> {
            auto found = entry.find(name);
            if (found == entry.end() || !found->is_string())
                return std::nullopt;
            return found->get<std::string>();
        };
        auto token = field("token");
        auto fingerprint = field("fingerprint");
        auto name = field("name");
        // An entry lacking one of the three strings is skipped, and the next save leaves it out of
        // the file.
        if (token && fingerprint && name)
            store.pairings_[host] = Pairing{*token, *fingerprint, *name};
    }
    return store;
}

std::optional<Pairing> PairingStore::find(const std::string& host) const {
    auto found = pairings_.find(host);
    if (found == pairings_.end())
        return std::nullopt;
    return found->second;
}

Result<void> PairingStore::save(const std::string& host, const Pairing& pairing) {
    // Replaces an earlier pairing of the same host; the map keeps the new one even when the write
    // below fails.
    pairings_[host] = pairing;
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, entry] : pairings_) {
        object[name] = {
            {"token", entry.token}, {"fingerprint", entry.fingerprint}, {"name", entry.name}};
    }
    // The host and name come from the command line and need not be valid UTF-8.
    std::string text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    if (auto saved = savePrivateFile(path_, text); !saved)
        return Error::wrap("save pairings", saved.error());
    return {};
}

}  // namespace qv::probe
