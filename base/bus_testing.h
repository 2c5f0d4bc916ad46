// The GDBus connection inside a BusConnection, for test fakes and benchmarks that play a
// service's part on the bus (answering calls from a filter of their own, flushing) or
// watch a connection being finalised. The agent's own code goes through BusConnection
// alone and never includes this.
#pragma once

#include <gio/gio.h>

#include "base/bus.h"

namespace qv {

struct BusConnectionAccess {
    // Stays owned by `connection`.
    static GDBusConnection* raw(BusConnection& connection) { return connection.connection_.get(); }
};

}  // namespace qv
