#include "tests/discovery/fake_avahi.h"

#include <stdexcept>

#include "base/bus_testing.h"
#include "base/thread_handoff.h"
#include "tests/support/bus_names.h"

namespace qv::test {

namespace {
constexpr const char* kAvahiName = "org.freedesktop.Avahi";
}

FakeAvahi::FakeAvahi(FakeAvahiOptions options) : options_(std::move(options)) {
    auto bus = BusConnection::open(BusType::System);
    if (!bus)
        throw std::runtime_error("fake avahi: " + bus.error().message());
    bus_ = std::move(bus).value();
    handToGLib(this);
    filterId_ = g_dbus_connection_add_filter(BusConnectionAccess::raw(*bus_), &FakeAvahi::filter,
                                             this, nullptr);
    auto owned =
        bus_->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"},
                   "RequestName", g_variant_new("(su)", kAvahiName, 4u), "(u)");
    guint32 answer = 0;
    if (owned)
        g_variant_get(owned->get(), "(u)", &answer);
    if (answer != 1) {
        throw std::runtime_error("fake avahi: could not own " + std::string(kAvahiName) + ": " +
                                 errorText(owned));
    }
}

FakeAvahi::~FakeAvahi() {
    // Once closed, the worker thread delivers nothing more, so no filter call is running
    // when it is removed.
    bus_->close();
    g_dbus_connection_remove_filter(BusConnectionAccess::raw(*bus_), filterId_);
    // The record's last writer was the worker thread, under the lock: taken here, it orders
    // that write before the record is destroyed.
    std::lock_guard lock(mu_);
}

GDBusMessage* FakeAvahi::filter(GDBusConnection* connection, GDBusMessage* message,
                                gboolean incoming, gpointer self) {
    tookFromGLib(self);
    const char* destination = g_dbus_message_get_destination(message);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        destination == nullptr || std::string(destination) != kAvahiName) {
        return message;
    }
    static_cast<FakeAvahi*>(self)->answer(connection, message);
    g_object_unref(message);
    return nullptr;
}

void FakeAvahi::answer(GDBusConnection* connection, GDBusMessage* call) {
    AvahiCall record;
    record.sender = g_dbus_message_get_sender(call);
    record.path = g_dbus_message_get_path(call);
    record.member = g_dbus_message_get_member(call);
    if (GVariant* body = g_dbus_message_get_body(call))
        record.args = Variant(g_variant_ref(body));

    GDBusMessage* reply = nullptr;
    if (auto refusal = options_.refuse.find(record.member); refusal != options_.refuse.end()) {
        reply = g_dbus_message_new_method_error_literal(call, refusal->second.c_str(),
                                                        "the fake daemon refuses");
    } else {
        reply = g_dbus_message_new_method_reply(call);
        if (record.member == "EntryGroupNew") {
            std::lock_guard lock(mu_);
            const std::string group = "/Client1/EntryGroup" + std::to_string(++groups_);
            g_dbus_message_set_body(reply,
                                    options_.entryGroupNewText.empty()
                                        ? g_variant_new("(o)", group.c_str())
                                        : g_variant_new("(s)", options_.entryGroupNewText.c_str()));
        }
    }
    {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(record));
        changed_.notify_all();
    }
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(reply);
}

void FakeAvahi::emitStateChanged(const std::string& group, int32_t state) {
    emitStateChangedFrom(*bus_, group, state);
}

void emitStateChangedFrom(BusConnection& sender, const std::string& group, int32_t state) {
    emitSignalFrom(sender, "", group, "org.freedesktop.Avahi.EntryGroup", "StateChanged",
                   g_variant_new("(is)", state, ""));
}

std::vector<AvahiCall> FakeAvahi::calls() const {
    std::lock_guard lock(mu_);
    std::vector<AvahiCall> out;
    for (const auto& c : calls_)
        out.push_back(
            {c.sender, c.path, c.member, Variant(c.args ? g_variant_ref(c.args.get()) : nullptr)});
    return out;
}

std::vector<std::string> FakeAvahi::members() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_)
        out.push_back(c.member);
    return out;
}

bool FakeAvahi::waitForCallCount(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

}  // namespace qv::test
