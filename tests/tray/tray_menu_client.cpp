/*
 * Plays the panel's half of the status-notifier and menu protocols over one session-bus
 * connection. connect() must come first: it reads the item's Menu property and stores it as the
 * object path that later menu calls go to. Nothing is cached; entries() fetches the layout afresh,
 * and labelAt(), waitForLabel() and click() build on it.
 */
#include "tests/tray/tray_menu_client.h"

#include "base/bus_testing.h"
#include "tests/support/environment.h"

namespace qv::test {

Result<std::unique_ptr<TrayMenuClient>> TrayMenuClient::connect(
    const StatusNotifierItemAddress& item) {
    auto bus = BusConnection::open(BusType::Session);
    if (!bus)
        return bus.error();
    std::unique_ptr<TrayMenuClient> client(new TrayMenuClient(std::move(bus).value(), item, ""));
    auto menuPath = client->itemProperty("Menu");
    if (!menuPath)
        return Error::wrap("Menu", menuPath.error());
    client->menuPath_ = *menuPath;
    return client;
}

Result<std::string> TrayMenuClient::itemProperty(const char* name) {
    auto reply = bus_->call({item_.busName, item_.path, "org.freedesktop.DBus.Properties"}, "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!reply)
        return reply.error();
    Variant value(g_variant_get_child_value(reply->get(), 0));
    Variant inner(g_variant_get_variant(value.get()));
    // g_variant_get_string() accepts only string-like types, so a property of another type becomes
    // an error here; Menu may arrive as an object path, IconName as a string.
    if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_STRING) &&
        !g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
        return Error(std::string(name) + " is of type " + inner.typeString());
    }
    return std::string(g_variant_get_string(inner.get(), nullptr));
}

Result<std::vector<MenuEntry>> TrayMenuClient::entries() {
    const char* properties[] = {"type", "label", "enabled", "visible", nullptr};
    // Parent 0 is the menu's root and depth -1 asks for the whole tree. The reply is (revision,
    // (id, properties, children)), hence child 1 and then its child 2 below.
    auto reply = bus_->call(menu(), "GetLayout", g_variant_new("(ii^as)", 0, -1, properties),
                            "(u(ia{sv}av))");
    if (!reply)
        return Error::wrap("GetLayout", reply.error());
    Variant root(g_variant_get_child_value(reply->get(), 1));
    Variant children(g_variant_get_child_value(root.get(), 2));
    std::vector<MenuEntry> result;
    const size_t n = g_variant_n_children(children.get());
    for (size_t i = 0; i < n; ++i) {
        Variant boxed(g_variant_get_child_value(children.get(), i));
        Variant child(g_variant_get_variant(boxed.get()));
        MenuEntry entry;
        Variant id(g_variant_get_child_value(child.get(), 0));
        entry.id = g_variant_get_int32(id.get());
        Variant props(g_variant_get_child_value(child.get(), 1));
        // "&s" lends a pointer into props, so the text is copied while props lives. A missing key
        // leaves the MenuEntry default in place.
        const char* text = nullptr;
        gboolean flag = FALSE;
        if (g_variant_lookup(props.get(), "type", "&s", &text))
            entry.type = text;
        if (g_variant_lookup(props.get(), "label", "&s", &text))
            entry.label = text;
        if (g_variant_lookup(props.get(), "enabled", "b", &flag))
            entry.enabled = flag;
        if (g_variant_lookup(props.get(), "visible", "b", &flag))
            entry.visible = flag;
        result.push_back(std::move(entry));
    }
    return result;
}

std::string TrayMenuClient::labelAt(size_t position) {
    auto all = entries();
    // "" also stands for a position past the end, or an entry without a label.
    return all && position < all->size() ? (*all)[position].label : "";
}

bool TrayMenuClient::waitForLabel(size_t position, const std::string& label,
                                  std::chrono::milliseconds timeout) {
    return waitFor([&] { return labelAt(position) == label; }, timeout);
}

Result<void> TrayMenuClient::click(int32_t id) {
    auto clicked =
        bus_->call(menu(), "Event",
                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!clicked)
        return Error::wrap("Event", clicked.error());
    // The reply to this second call shows the click was handed on; its entries are dropped, but
    // its failure fails click().
    auto after = entries();
    if (!after)
        return after.error();
    return {};
}

// Waiting for an answer could fail here, since the tray may exit before giving one.
void TrayMenuClient::clickWithoutReply(int32_t id) {
    bus_->send(menu(), "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    // On the wire before the client may go.
    g_dbus_connection_flush_sync(BusConnectionAccess::raw(*bus_), nullptr, nullptr);
}

}  // namespace qv::test
