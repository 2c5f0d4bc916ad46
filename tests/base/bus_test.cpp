#include "base/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/bus_testing.h"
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
    EXPECT_FALSE(BusConnectionAccess::uniqueName(**a).empty());
    EXPECT_NE(BusConnectionAccess::uniqueName(**a), BusConnectionAccess::uniqueName(**b));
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
    EXPECT_TRUE(BusConnectionAccess::closed(**connection));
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
    std::string senderName = BusConnectionAccess::uniqueName(**sender);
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
    const guint filterId =
        g_dbus_connection_add_filter(BusConnectionAccess::raw(**watcher), filter, &seen, nullptr);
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
    g_dbus_connection_remove_filter(BusConnectionAccess::raw(**watcher), filterId);
    ASSERT_TRUE(arrived);
    std::lock_guard lock(seen.mu);
    EXPECT_TRUE(seen.flags & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
}

// Raises `finalised` once GLib has finalised `connection`, on whichever thread drops the
// last reference.
void watchFinalised(BusConnection& connection, std::atomic<bool>& finalised) {
    handToGLib(&finalised);
    g_object_weak_ref(
        G_OBJECT(BusConnectionAccess::raw(connection)),
        +[](gpointer flag, GObject*) {
            tookFromGLib(flag);
            static_cast<std::atomic<bool>*>(flag)->store(true);
        },
        &finalised);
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
            watchFinalised(**connection, finalised);
            ASSERT_TRUE((*connection)->call(kBusDaemon, "GetId", nullptr, "(s)").ok());
            if (i % 2 == 0)
                (*connection)->close();  // closed explicitly, or only by the destructor
        }
        ASSERT_TRUE(test::waitFor([&] { return finalised.load(); }, std::chrono::seconds(2)))
            << "connection " << i << " outlived its owner";
    }
}

// Signals sent straight to one connection (no match rule needed), and what a passive
// filter of that connection made of them.
constexpr const char* kTestPath = "/org/example/Source";
constexpr const char* kTestInterface = "org.example.Test";

void emitTo(BusConnection& from, const std::string& destination, const char* member, int32_t n) {
    GError* error = nullptr;
    const gboolean sent = g_dbus_connection_emit_signal(
        BusConnectionAccess::raw(from), destination.c_str(), kTestPath, kTestInterface, member,
        g_variant_new("(i)", n), &error);
    ASSERT_TRUE(sent) << errorFromGError(error);
}

struct Heard {
    std::string sender, path, interface, member;
    int32_t n = -1;
};

// What a filter's function records, safe to read from the test's thread.
class Recorder {
  public:
    std::function<void(const BusMessage&)> function() {
        return [this](const BusMessage& message) {
            if (message.type != BusMessageType::Signal || message.interface != kTestInterface)
                return;
            Heard heard{std::string(message.sender), std::string(message.path),
                        std::string(message.interface), std::string(message.member)};
            if (message.body && g_variant_is_of_type(message.body.get(), G_VARIANT_TYPE("(i)")))
                g_variant_get(message.body.get(), "(i)", &heard.n);
            std::lock_guard lock(mu_);
            heard_.push_back(std::move(heard));
        };
    }
    std::vector<Heard> all() {
        std::lock_guard lock(mu_);
        return heard_;
    }
    bool heardMember(const std::string& member) {
        std::lock_guard lock(mu_);
        for (const Heard& h : heard_) {
            if (h.member == member)
                return true;
        }
        return false;
    }

  private:
    std::mutex mu_;
    std::vector<Heard> heard_;
};

TEST_F(BusTest, PassiveFilterSeesEachIncomingSignalUntilClosed) {
    test::PrivateBus bus(home.path());
    auto listener = BusConnection::open(BusType::Session);
    auto sender = BusConnection::open(BusType::Session);
    ASSERT_TRUE(listener.ok() && sender.ok());
    const std::string to = BusConnectionAccess::uniqueName(**listener);

    Recorder subscribed, witness;
    PassiveFilter filter = (*listener)->addPassiveFilter(subscribed.function());
    // Filters see the connection's messages in the same order: once the witness has seen
    // a marker, every filter has been given everything before it.
    PassiveFilter witnessFilter = (*listener)->addPassiveFilter(witness.function());
    EXPECT_TRUE(filter);

    emitTo(**sender, to, "Ping", 1);
    emitTo(**sender, to, "Pong", 2);
    emitTo(**sender, to, "Marker", 0);
    ASSERT_TRUE(test::waitFor([&] { return witness.heardMember("Marker"); }));
    auto heard = subscribed.all();
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].sender, BusConnectionAccess::uniqueName(**sender));
    EXPECT_EQ(heard[0].path, kTestPath);
    EXPECT_EQ(heard[0].interface, kTestInterface);
    EXPECT_EQ(heard[0].member, "Ping");
    EXPECT_EQ(heard[0].n, 1);
    EXPECT_EQ(heard[1].member, "Pong");
    EXPECT_EQ(heard[1].n, 2);

    // A bus reply is seen too, as what it is; it changes nothing for the call.
    std::atomic<bool> sawReply{false};
    PassiveFilter replies = (*listener)->addPassiveFilter([&](const BusMessage& message) {
        if (message.type == BusMessageType::MethodReturn && message.sender == kBusDaemonName)
            sawReply = true;
    });
    ASSERT_TRUE((*listener)->call(kBusDaemon, "GetId", nullptr, "(s)").ok());
    EXPECT_TRUE(test::waitFor([&] { return sawReply.load(); }));
    replies.close();

    filter.close();
    filter.close();  // a second close does nothing
    EXPECT_FALSE(filter);
    emitTo(**sender, to, "Ping", 3);
    emitTo(**sender, to, "Marker", 1);
    ASSERT_TRUE(test::waitFor([&] { return witness.all().size() == 5; }));
    EXPECT_EQ(subscribed.all().size(), 3u);
}

// The handle goes while signals flow; the function captures what the test frees right after,
// so a call that came after close() would touch freed memory (AddressSanitizer) or race with
// the freeing (ThreadSanitizer). What the function held is let go by close().
TEST_F(BusTest, PassiveFilterClosedWhileSignalsFlowIsNeverCalledAfterwards) {
    test::PrivateBus bus(home.path());
    auto listener = BusConnection::open(BusType::Session);
    auto sender = BusConnection::open(BusType::Session);
    ASSERT_TRUE(listener.ok() && sender.ok());
    const std::string to = BusConnectionAccess::uniqueName(**listener);

    std::atomic<bool> stop{false};
    std::thread flow([&] {
        // Paced, so that the sender's queue stays short.
        for (int32_t n = 0; !stop; ++n) {
            emitTo(**sender, to, "Flow", n);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::atomic<int> witnessed{0};
    PassiveFilter witness =
        (*listener)->addPassiveFilter([&](const BusMessage&) { witnessed.fetch_add(1); });
    for (int round = 0; round < 30; ++round) {
        auto calls = std::make_unique<std::atomic<int>>(0);
        auto held = std::make_shared<int>(round);
        PassiveFilter filter = (*listener)->addPassiveFilter(
            [counter = calls.get(), held](const BusMessage&) { counter->fetch_add(1); });
        ASSERT_TRUE(test::waitFor([&] { return calls->load() > 0; })) << "round " << round;
        filter.close();
        EXPECT_EQ(held.use_count(), 1) << "the function was not let go";
        const int seen = calls->load();
        const int before = witnessed.load();
        // Signals go on arriving; the closed filter is given none of them.
        ASSERT_TRUE(test::waitFor([&] { return witnessed.load() >= before + 5; }));
        EXPECT_EQ(calls->load(), seen) << "round " << round;
        calls.reset();
    }
    stop = true;
    flow.join();
}

// A function may close its own filter; it ends its call and no other follows.
TEST_F(BusTest, PassiveFilterMayBeClosedFromItsOwnFunction) {
    test::PrivateBus bus(home.path());
    auto listener = BusConnection::open(BusType::Session);
    auto sender = BusConnection::open(BusType::Session);
    ASSERT_TRUE(listener.ok() && sender.ok());
    const std::string to = BusConnectionAccess::uniqueName(**listener);

    std::mutex mu;
    PassiveFilter self;
    int calls = 0;
    Recorder witness;
    PassiveFilter witnessFilter = (*listener)->addPassiveFilter(witness.function());
    {
        std::lock_guard lock(mu);
        self = (*listener)->addPassiveFilter([&](const BusMessage& message) {
            if (!message.isSignal(kTestInterface, "Ping"))
                return;
            std::lock_guard lock(mu);
            ++calls;
            self.close();
        });
    }
    emitTo(**sender, to, "Ping", 1);
    emitTo(**sender, to, "Ping", 2);
    emitTo(**sender, to, "Marker", 0);
    ASSERT_TRUE(test::waitFor([&] { return witness.heardMember("Marker"); }));
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(self);
}

// The connection goes first, with its filter still on it and signals coming: the filter
// goes with the connection, and the handle, closed afterwards, finds nothing left to remove.
TEST_F(BusTest, PassiveFilterHandleMayOutliveItsConnection) {
    test::PrivateBus bus(home.path());
    auto sender = BusConnection::open(BusType::Session);
    ASSERT_TRUE(sender.ok());
    for (int round = 0; round < 10; ++round) {
        auto listener = BusConnection::open(BusType::Session);
        ASSERT_TRUE(listener.ok());
        std::atomic<bool> finalised{false};
        watchFinalised(**listener, finalised);
        auto held = std::make_shared<int>(round);
        std::atomic<int> calls{0};
        PassiveFilter filter = (*listener)->addPassiveFilter(
            [&calls, held](const BusMessage&) { calls.fetch_add(1); });
        const std::string to = BusConnectionAccess::uniqueName(**listener);
        for (int32_t n = 0; n < 20; ++n)
            emitTo(**sender, to, "Flow", n);
        ASSERT_TRUE(test::waitFor([&] { return calls.load() > 0; }));
        listener->reset();
        // A filter never keeps its connection alive.
        ASSERT_TRUE(test::waitFor([&] { return finalised.load(); }, std::chrono::seconds(2)))
            << "round " << round;
        filter.close();
        EXPECT_EQ(held.use_count(), 1);
    }
}

TEST_F(BusTest, NoBusInTheEnvironmentIsAnError) {
    auto connection = BusConnection::open(BusType::Session);
    EXPECT_FALSE(connection.ok());
}

// The rules name what they match in the bus's own order, and leave out what matches any.
TEST(SignalMatchRule, NamesTheGivenFieldsInOrder) {
    EXPECT_EQ(signalMatchRule({"", "", "", "", ""}), "type='signal'");
    EXPECT_EQ(signalMatchRule({"org.freedesktop.Avahi", "", "org.freedesktop.Avahi.EntryGroup",
                               "StateChanged", ""}),
              "type='signal',sender='org.freedesktop.Avahi',"
              "interface='org.freedesktop.Avahi.EntryGroup',member='StateChanged'");
    EXPECT_EQ(signalMatchRule({"s", "/p", "i.f", "m", "a"}),
              "type='signal',sender='s',path='/p',interface='i.f',member='m',arg0='a'");
    EXPECT_EQ(nameOwnerChangedRule("org.gnome.Mutter.RemoteDesktop"),
              "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
              "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
              "arg0='org.gnome.Mutter.RemoteDesktop'");
}

// Anyone on the bus can send a signal named NameOwnerChanged; only the daemon's own, at its
// path and with three strings, is read as a change of owner.
TEST(NameOwnerChange, OnlyTheBusDaemonsOwnSignalCounts) {
    struct Case {
        const char* what;
        BusMessageType type;
        const char* sender;
        const char* path;
        const char* member;
        GVariant* body;  // floating
        bool counts;
    };
    const Case cases[] = {
        {"the daemon's", BusMessageType::Signal, "org.freedesktop.DBus", "/org/freedesktop/DBus",
         "NameOwnerChanged", g_variant_new("(sss)", "org.example.Name", ":1.4", ""), true},
        {"another sender's", BusMessageType::Signal, ":1.9", "/org/freedesktop/DBus",
         "NameOwnerChanged", g_variant_new("(sss)", "org.example.Name", ":1.4", ""), false},
        {"at another path", BusMessageType::Signal, "org.freedesktop.DBus", "/org/example",
         "NameOwnerChanged", g_variant_new("(sss)", "org.example.Name", ":1.4", ""), false},
        {"with other arguments", BusMessageType::Signal, "org.freedesktop.DBus",
         "/org/freedesktop/DBus", "NameOwnerChanged", g_variant_new("(ss)", "a", "b"), false},
        {"with no arguments", BusMessageType::Signal, "org.freedesktop.DBus",
         "/org/freedesktop/DBus", "NameOwnerChanged", nullptr, false},
        {"another signal", BusMessageType::Signal, "org.freedesktop.DBus", "/org/freedesktop/DBus",
         "NameLost", g_variant_new("(sss)", "org.example.Name", ":1.4", ""), false},
        {"a call of that name", BusMessageType::MethodCall, "org.freedesktop.DBus",
         "/org/freedesktop/DBus", "NameOwnerChanged",
         g_variant_new("(sss)", "org.example.Name", ":1.4", ""), false},
    };
    for (const Case& c : cases) {
        BusMessage message;
        message.type = c.type;
        message.sender = c.sender;
        message.path = c.path;
        message.interface = "org.freedesktop.DBus";
        message.member = c.member;
        message.body = Variant(c.body);
        auto change = nameOwnerChange(message);
        ASSERT_EQ(change.has_value(), c.counts) << c.what;
        if (change) {
            EXPECT_EQ(change->name, "org.example.Name") << c.what;
            EXPECT_EQ(change->oldOwner, ":1.4") << c.what;
            EXPECT_EQ(change->newOwner, "") << c.what;
        }
    }
}

}  // namespace
}  // namespace qv
