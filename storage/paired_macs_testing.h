// Only tests and fuzzers include this: a token's check without admitting, the file's path.
#pragma once

#include <string>
#include <string_view>

#include "storage/paired_macs.h"

namespace qv {

struct PairedMacsAccess {
    // admit() with no connection to keep.
    static bool isPaired(PairedMacs& store, std::string_view token) {
        return store.admit(token, {});
    }

    static const std::string& path(const PairedMacs& store) { return store.path_; }
};

}  // namespace qv
