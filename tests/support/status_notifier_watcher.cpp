#include "tests/support/status_notifier_watcher.h"

#include <gio/gio.h>

namespace qv::test {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description and itself refuses unlisted methods and
// wrong argument types, so methodCall can unpack "(&s)" without checking. serve() exports
// interfaces[0], so the watcher interface must stay first.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// How the watcher names an item in its property and signals.
std::string keyOf(const StatusNotifierItemAddress& item) {
    return item.busName + item.path;
}

}  // namespace

StatusNotifierWatcher::StatusNotifierWatcher() {
    service_ = std::make_unique<BusService>(
        BusService::Options{.bus = BusType::Session,
                            .answer = [this](GDBusMessage* call) { return answer(call); },
                            .departed = [this](const std::string& name) { departed(name); },
                            .what = "status notifier watcher"});
    service_->serveObject(kWatcherPath, kWatcherXml);
    service_->own(kWatcherName);
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
    service_->close();  // before the state its answers use goes
}

BusAnswer StatusNotifierWatcher::answer(GDBusMessage* call) {
    const CallParts parts = partsOf(call);
    if (parts.interface == kPropertiesInterface)
        return property(call, parts);
    if (parts.member == "RegisterStatusNotifierHost")
        return replyWith(call);
    // RegisterStatusNotifierItem, the only other method the object describes.
    const gchar* service = nullptr;
    g_variant_get(parts.body, "(&s)", &service);
    // An application indicator passes its object path; other items pass a bus name and live
    // at the usual path.
    StatusNotifierItemAddress item =
        service[0] == '/' ? StatusNotifierItemAddress{parts.sender, service}
                          : StatusNotifierItemAddress{service, "/StatusNotifierItem"};
    {
        std::lock_guard lock(mu_);
        if (refusals_ > 0) {
            --refusals_;
            ++refused_;
            changed_.notify_all();
            return errorReply(call, kFailed, "not now");
        }
        registered_.push_back(item);
        live_.push_back(item);
        changed_.notify_all();
    }
    BusAnswer registered(replyWith(call));
    registered.then = [this, key = keyOf(item)] {
        service_->emitSignal(kWatcherPath, kWatcherInterface, "StatusNotifierItemRegistered",
                             g_variant_new("(s)", key.c_str()));
    };
    return registered;
}

BusAnswer StatusNotifierWatcher::property(GDBusMessage* call, const CallParts& parts) {
    auto value = [&](const std::string& name) -> GVariant* {
        if (name == "RegisteredStatusNotifierItems") {
            GVariantBuilder items;
            g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
            for (const auto& item : this->items())
                g_variant_builder_add(&items, "s", keyOf(item).c_str());
            return g_variant_builder_end(&items);
        }
        if (name == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(TRUE);
        if (name == "ProtocolVersion")
            return g_variant_new_int32(0);
        return nullptr;
    };
    if (parts.member == "Get" && parts.bodyIs("(ss)")) {
        const gchar* interface = nullptr;
        const gchar* name = nullptr;
        g_variant_get(parts.body, "(&s&s)", &interface, &name);
        GVariant* found = g_strcmp0(interface, kWatcherInterface) == 0 ? value(name) : nullptr;
        if (found == nullptr)
            return errorReply(call, kUnknownProperty, name);
        return replyWith(call, g_variant_new("(v)", found));
    }
    if (parts.member == "GetAll" && parts.bodyIs("(s)")) {
        GVariantBuilder all;
        g_variant_builder_init(&all, G_VARIANT_TYPE_VARDICT);
        const gchar* interface = nullptr;
        g_variant_get(parts.body, "(&s)", &interface);
        if (g_strcmp0(interface, kWatcherInterface) == 0) {
            for (const char* name : {"RegisteredStatusNotifierItems",
                                     "IsStatusNotifierHostRegistered", "ProtocolVersion"})
                g_variant_builder_add(&all, "{sv}", name, value(name));
        }
        return replyWith(call, g_variant_new("(a{sv})", &all));
    }
    return errorReply(call, kUnknownMethod, "the watcher's properties are read-only");
}

// An item goes when the connection that registered it leaves the bus.
void StatusNotifierWatcher::departed(const std::string& name) {
    std::vector<StatusNotifierItemAddress> gone;
    {
        std::lock_guard lock(mu_);
        for (auto it = live_.begin(); it != live_.end();) {
            if (it->busName == name) {
                gone.push_back(*it);
                it = live_.erase(it);
            } else {
                ++it;
            }
        }
        changed_.notify_all();
    }
    for (const auto& item : gone) {
        service_->emitSignal(kWatcherPath, kWatcherInterface, "StatusNotifierItemUnregistered",
                             g_variant_new("(s)", keyOf(item).c_str()));
    }
}

// The condition is tested before sleeping, so a registration that has already happened returns at
// once. With seen = 2 and three entries, the result is registered_[2], the third. Take
// registrations() before the action under test and pass it as seen. The item returned may already
// have left the bus.
std::optional<StatusNotifierItemAddress> StatusNotifierWatcher::waitForRegistration(
    size_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return registered_.size() > seen; }))
        return std::nullopt;
    return registered_[seen];
}

void StatusNotifierWatcher::refuseRegistrations(size_t count) {
    std::lock_guard lock(mu_);
    refusals_ = count;
}

size_t StatusNotifierWatcher::refused() {
    std::lock_guard lock(mu_);
    return refused_;
}

size_t StatusNotifierWatcher::registrations() {
    std::lock_guard lock(mu_);
    return registered_.size();
}

std::vector<StatusNotifierItemAddress> StatusNotifierWatcher::items() {
    std::lock_guard lock(mu_);
    return live_;
}

}  // namespace qv::test
