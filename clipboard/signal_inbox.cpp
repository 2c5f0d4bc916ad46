#include "clipboard/signal_inbox.h"

#include <utility>

#include "base/thread_handoff.h"

namespace qv {

SignalInbox::SignalInbox(std::string path, std::string interface, size_t capacity)
    : path_(std::move(path)), interface_(std::move(interface)), capacity_(capacity) {}

std::shared_ptr<SignalInbox> SignalInbox::attach(GDBusConnection* connection, std::string path,
                                                 std::string interface, size_t capacity) {
    auto inbox = std::make_shared<SignalInbox>(std::move(path), std::move(interface), capacity);
    inbox->connection_ = connection;
    // GDBus copies a filter's function and data before it calls them outside its lock, so a
    // filter may still run after g_dbus_connection_remove_filter has returned. The
    // connection holds a reference of its own until it is finalised; by then no filter of
    // it runs.
    auto* keeper = new std::shared_ptr<SignalInbox>(inbox);
    handToGLib(keeper);
    handToGLib(inbox.get());
    g_object_weak_ref(
        G_OBJECT(connection),
        [](gpointer data, GObject*) {
            auto* kept = static_cast<std::shared_ptr<SignalInbox>*>(data);
            tookFromGLib(kept);
            tookFromGLib(kept->get());  // after every filter call (below)
            delete kept;
        },
        keeper);
    inbox->filterId_ = g_dbus_connection_add_filter(
        connection,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
           gpointer data) -> GDBusMessage* {
            tookFromGLib(data);
            if (incoming)
                static_cast<SignalInbox*>(data)->offer(message);
            handToGLib(data);
            return message;  // passive: the message goes on as usual
        },
        inbox.get(), nullptr);
    return inbox;
}

void SignalInbox::close() {
    guint filter = 0;
    {
        std::lock_guard lock(mu_);
        if (closed_)
            return;
        closed_ = true;
        queue_.clear();
        filter = std::exchange(filterId_, 0);
    }
    changed_.notify_all();
    if (filter != 0)
        g_dbus_connection_remove_filter(connection_, filter);
}

std::optional<BusSignal> SignalInbox::pop() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_)
        return std::nullopt;
    BusSignal next = std::move(queue_.front());
    queue_.pop_front();
    return next;
}

bool SignalInbox::offer(GDBusMessage* message) {
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL ||
        g_strcmp0(g_dbus_message_get_path(message), path_.c_str()) != 0 ||
        g_strcmp0(g_dbus_message_get_interface(message), interface_.c_str()) != 0) {
        return false;
    }
    // On GDBus's worker thread: nothing may throw through it.
    try {
        const gchar* member = g_dbus_message_get_member(message);
        GVariant* body = g_dbus_message_get_body(message);
        BusSignal signal{interface_ + "." + (member ? member : ""),
                         Variant(body ? g_variant_ref(body) : nullptr)};
        {
            std::lock_guard lock(mu_);
            if (closed_ || queue_.size() >= capacity_)
                return false;
            queue_.push_back(std::move(signal));
        }
        changed_.notify_one();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace qv
