// The connections on a bus, as the tests look for what an advertisement leaves behind, and
// signals sent by a connection that has no business sending them.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "base/bus.h"
#include "base/bus_testing.h"

namespace qv::test {

// The unique names of the connections on the bus that `observer` is on, sorted.
inline std::vector<std::string> connectionsOnBus(BusConnection& observer) {
    std::vector<std::string> names;
    auto reply =
        observer.call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"},
                      "ListNames", nullptr, "(as)");
    if (!reply)
        return names;
    Variant all(g_variant_get_child_value(reply->get(), 0));
    const gsize count = g_variant_n_children(all.get());
    for (gsize i = 0; i < count; ++i) {
        const gchar* name = nullptr;
        g_variant_get_child(all.get(), i, "&s", &name);
        if (name[0] == ':')
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Whether a connection with this unique name is on the bus.
inline bool onBus(BusConnection& observer, const std::string& uniqueName) {
    auto names = connectionsOnBus(observer);
    return std::find(names.begin(), names.end(), uniqueName) != names.end();
}

// Emits a signal from `sender`, whoever owns what: to `destination` (a unique name, which
// reaches that connection past any match rule) or, when it is empty, to every connection
// whose match rules take it. Flushed before it returns. `arguments` is a floating tuple or
// nullptr.
inline void emitSignalFrom(BusConnection& sender, const std::string& destination,
                           const std::string& path, const std::string& interface,
                           const std::string& member, GVariant* arguments) {
    GDBusConnection* raw = BusConnectionAccess::raw(sender);
    g_dbus_connection_emit_signal(raw, destination.empty() ? nullptr : destination.c_str(),
                                  path.c_str(), interface.c_str(), member.c_str(), arguments,
                                  nullptr);
    g_dbus_connection_flush_sync(raw, nullptr, nullptr);
}

}  // namespace qv::test
