// Only tests and benchmarks include this: the GDBus connection inside a BusConnection, its
// name on the bus and whether it is closed, for fakes that play a service's part (answering
// calls from a filter of their own, flushing), checks of who sent a call and of what stays
// open, and watching a connection finalised.
#pragma once

#include <gio/gio.h>

#include <string>

#include "base/bus.h"

namespace qv {

struct BusConnectionAccess {
    // Stays owned by `connection`.
    static GDBusConnection* raw(BusConnection& connection) { return connection.connection_.get(); }

    // True once `connection` has been closed, by close() or by the bus.
    static bool closed(const BusConnection& connection) {
        return g_dbus_connection_is_closed(connection.connection_.get());
    }

    // The unique name the bus gave `connection`.
    static std::string uniqueName(const BusConnection& connection) {
        const gchar* name = g_dbus_connection_get_unique_name(connection.connection_.get());
        return name ? name : "";
    }
};

}  // namespace qv
