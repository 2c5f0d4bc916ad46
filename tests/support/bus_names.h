// The connections on a bus, as the tests look for what an advertisement leaves behind.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "base/bus.h"

namespace qv::test {

// The unique names of the connections on the bus that `observer` is on, sorted.
inline std::vector<std::string> connectionsOnBus(BusConnection& observer) {
    std::vector<std::string> names;
    auto reply =
        observer.call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"},
                      "ListNames", nullptr, "(as)");
    if (!reply)
        return names;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply->get(), "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &name)) {
        if (name[0] == ':')
            names.push_back(name);
    }
    g_variant_iter_free(iter);
    std::sort(names.begin(), names.end());
    return names;
}

// Whether a connection with this unique name is on the bus.
inline bool onBus(BusConnection& observer, const std::string& uniqueName) {
    auto names = connectionsOnBus(observer);
    return std::find(names.begin(), names.end(), uniqueName) != names.end();
}

}  // namespace qv::test
