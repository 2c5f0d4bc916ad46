// Only tests and benchmarks include this: a BusConnection's GDBus connection, name, state,
// and a GDBus message as a passive filter sees it.
#pragma once

#include <gio/gio.h>

#include <string>

#include "base/bus.h"

namespace qv {

struct BusConnectionAccess {
    // For fakes that play a service's part (answering calls from a filter of their own,
    // flushing) and for watching a connection finalised. Stays owned by `connection`.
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

// `message` as a passive filter is handed it, for fakes that filter the raw connection: its
// texts are borrowed from `message`, which must outlive the view.
BusMessage busMessageOf(GDBusMessage* message);

}  // namespace qv
