#include "base/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/thread_handoff.h"
#include "tests/support/environment.h"

namespace qv {
namespace {

const BusObject kBusDaemon{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};

class BusTest : public testing::Test {
  protected:
    test::TempHome home;
};

TEST_F(BusTest, EachOpenGivesItsOwnPrivateConnection) {
    test::PrivateBus bus(home.path());
    auto a = BusConnection::open(BusType::Session);
    auto b = BusConnection::open(BusType::Session);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_FALSE((*a)->uniqueName().empty());
    EXPECT_NE((*a)->uniqueName(), (*b)->uniqueName());
}

TEST_F(BusTest, WaitedCallReturnsTheReplyOrTheBusError) {
    test::PrivateBus bus(home.path());
    auto connection = BusConnection::open(BusType::Session);
    ASSERT_TRUE(connection.ok());
    auto id = (*connection)->call(kBusDaemon, "GetId", nullptr, "(s)");
    ASSERT_TRUE(id.ok()) << id.error();
    const gchar* text = nullptr;
    g_variant_get(id->get(), "(&s)", &text);
    EXPECT_EQ(std::string(text).size(), 32u);

    auto owner = (*connection)
                     ->call(kBusDaemon, "GetNameOwner",
                            g_variant_new("(s)", "org.gnome.Mutter.RemoteDesktop"), "(s)");
    ASSERT_FALSE(owner.ok());
    EXPECT_NE(owner.error().message().find("NameHasNoOwner"), std::string::npos) << owner.error();

    auto wrongType = (*connection)->call(kBusDaemon, "GetId", nullptr, "(o)");
    EXPECT_FALSE(wrongType.ok());
}

TEST_F(BusTest, ClosedConnectionFailsAtOnceAndClosesTwiceQuietly) {
    test::PrivateBus bus(home.path());
    auto connection = BusConnection::open(BusType::Session);
    ASSERT_TRUE(connection.ok());
    (*connection)->close();
    (*connection)->close();
    EXPECT_TRUE((*connection)->closed());
    auto start = std::chrono::steady_clock::now();
    auto r = (*connection)->call(kBusDaemon, "GetId", nullptr, "(s)");
    (*connection)->send(kBusDaemon, "GetId", nullptr);
    EXPECT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(BusTest, FireAndForgetCallCarriesTheNoReplyFlag) {
    test::PrivateBus bus(home.path());
    auto watcher = BusConnection::open(BusType::Session);
    auto sender = BusConnection::open(BusType::Session);
    ASSERT_TRUE(watcher.ok() && sender.ok());

    // The watcher becomes a monitor and records the flags of the sender's next call. A
    // standard mutex, not a GMutex: ThreadSanitizer cannot see GLib's futex-based locks.
    struct Seen {
        std::mutex mu;
        guint32 flags = 0xFFFFFFFF;
        std::string member;
    } seen;
    std::string senderName = (*sender)->uniqueName();
    auto filter = +[](GDBusConnection*, GDBusMessage* message, gboolean incoming,
                      gpointer data) -> GDBusMessage* {
        tookFromGLib(data);
        auto* s = static_cast<Seen*>(data);
        if (incoming &&
            g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
            g_strcmp0(g_dbus_message_get_member(message), "Hello") != 0) {
            std::lock_guard lock(s->mu);
            s->flags = g_dbus_message_get_flags(message);
            s->member = g_dbus_message_get_member(message);
        }
        return message;
    };
    handToGLib(&seen);
    const guint filterId = g_dbus_connection_add_filter((*watcher)->raw(), filter, &seen, nullptr);
    std::string rule = "sender='" + senderName + "',type='method_call'";
    GVariantBuilder rules;
    g_variant_builder_init(&rules, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&rules, "s", rule.c_str());
    auto become = (*watcher)->call(
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring"},
        "BecomeMonitor", g_variant_new("(asu)", &rules, 0u), nullptr);
    ASSERT_TRUE(become.ok()) << become.error();

    (*sender)->send(kBusDaemon, "GetId", nullptr);
    bool arrived = test::waitFor([&] {
        std::lock_guard lock(seen.mu);
        return seen.member == "GetId";
    });
    g_dbus_connection_remove_filter((*watcher)->raw(), filterId);
    ASSERT_TRUE(arrived);
    std::lock_guard lock(seen.mu);
    EXPECT_TRUE(seen.flags & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
}

TEST_F(BusTest, EveryClosedConnectionIsFinalised) {
    test::PrivateBus bus(home.path());
    // The agent opens one connection per control session for weeks; each must be freed
    // when its owner lets go, with no loop running anywhere in the process.
    // GDBus's worker may hold the last reference for a moment after the close, so the
    // finalisation is awaited, with a deadline.
    for (int i = 0; i < 100; ++i) {
        std::atomic<bool> finalised{false};
        {
            auto connection = BusConnection::open(BusType::Session);
            ASSERT_TRUE(connection.ok()) << connection.error();
            handToGLib(&finalised);
            g_object_weak_ref(
                G_OBJECT((*connection)->raw()),
                +[](gpointer flag, GObject*) {
                    tookFromGLib(flag);
                    static_cast<std::atomic<bool>*>(flag)->store(true);
                },
                &finalised);
            ASSERT_TRUE((*connection)->call(kBusDaemon, "GetId", nullptr, "(s)").ok());
            if (i % 2 == 0)
                (*connection)->close();  // closed explicitly, or only by the destructor
        }
        ASSERT_TRUE(test::waitFor([&] { return finalised.load(); }, std::chrono::seconds(2)))
            << "connection " << i << " outlived its owner";
    }
}

TEST_F(BusTest, NoBusInTheEnvironmentIsAnError) {
    auto connection = BusConnection::open(BusType::Session);
    EXPECT_FALSE(connection.ok());
}

}  // namespace
}  // namespace qv
