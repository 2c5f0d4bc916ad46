// The advertisement's calls against a fake daemon of the tests' own: the exact arguments on
// one connection, each refused step with its error and nothing left on the bus, and the
// instance name and TXT strings.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "discovery/discovery.h"
#include "discovery/discovery_testing.h"
#include "storage/identity.h"
#include "tests/discovery/fake_avahi.h"
#include "tests/support/bus_names.h"
#include "tests/support/captured_log.h"
#include "tests/support/environment.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The eight head bytes become sixteen lower-case hex digits with leading zeros kept: 0x01 gives
// "01" and 0x00 gives "00". The ninth byte is not zero, so an identifier cut too late would show a
// trailing "ee".
TEST(ServiceTxt, CarriesTheVersionThenTheShortIdentifierOfTheFingerprint) {
    Identity identity;
    const uint8_t head[] = {0x01, 0xAB, 0xFF, 0x00, 0x10, 0x20, 0x30, 0x40};
    std::copy(std::begin(head), std::end(head), identity.fingerprint.begin());
    identity.fingerprint[8] = 0xEE;  // beyond the short identifier

    Strings txt = serviceTxt(identity.shortID());
    EXPECT_EQ(txt, (Strings{"txtvers=1", "id=01abff0010203040"}));
    EXPECT_EQ(txt[0].size(), 9u);
    // Three characters of "id=" and two for each of the eight bytes: 3 + 16 = 19.
    EXPECT_EQ(txt[1].size(), 19u);
}

// The host name is read in a UTS namespace of a thread of its own, so the test can choose
// it without touching the machine's.
TEST(DefaultInstanceName, IsTheHostNameUnchangedOrLinuxPcWhenEmpty) {
    struct Case {
        std::string hostName;
        std::string instanceName;
    };
    const Case cases[] = {
        {"", "Linux PC"},
        {"quorvane-ci", "quorvane-ci"},
        {"Büro.PC.example", "Büro.PC.example"},
        {std::string(64, 'h'), std::string(64, 'h')},  // the longest the system allows
    };
    std::string skipped;
    // unshare moves only the calling thread into the new namespace, so the changed host name ends
    // with this thread. GTEST_SKIP returns from the function it stands in and would leave just the
    // lambda, so the reason is carried out in a string, which is read after the join and needs no
    // lock.
    std::thread([&] {
        if (unshare(CLONE_NEWUTS) != 0) {
            skipped = std::string("a UTS namespace of its own: ") + std::strerror(errno);
            return;
        }
        for (const auto& c : cases) {
            ASSERT_EQ(sethostname(c.hostName.data(), c.hostName.size()), 0) << std::strerror(errno);
            EXPECT_EQ(defaultInstanceName(), c.instanceName);
        }
    }).join();
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

class AdvertiseTest : public testing::Test {
  protected:
    // Opened on first use, when the bus member is already set up, and then kept for the whole
    // test. Being a connection too, it must be open before a listing is taken that a later one is
    // compared with.
    BusConnection& observer() {
        if (!observer_)
            observer_ = std::move(BusConnection::open(BusType::System)).value();
        return *observer_;
    }
    bool onBus(const std::string& uniqueName) { return test::onBus(observer(), uniqueName); }
    // The bus drops a name some time after the client has closed its end, so the check is repeated
    // for up to five seconds instead of being made once.
    bool leavesTheBus(const std::string& uniqueName) {
        return test::waitFor([&] { return !onBus(uniqueName); }, 5s);
    }

    // The order matters: bus is given a path under home, so it is made after home and torn down
    // before it. observer_ comes last and is gone before the bus is.
    test::TempHome home;
    test::PrivateBus bus{home.path(), "system"};
    std::unique_ptr<BusConnection> observer_;
};

TEST_F(AdvertiseTest, RegistersWithTheNineArgumentsOnOneConnectionAndResetsOnClose) {
    test::FakeAvahi fake;
    auto advertised = advertiseService("Büro.PC", 53841, "01abff0010203040");
    ASSERT_TRUE(advertised.ok()) << advertised.error();

    auto calls = fake.calls();
    ASSERT_EQ(fake.members(), (Strings{"EntryGroupNew", "AddService", "Commit"}));
    const std::string sender = calls[0].sender;
    EXPECT_EQ(calls[0].path, "/");
    // A call without arguments may arrive with no body or with an empty tuple; both pass.
    EXPECT_FALSE(calls[0].args && g_variant_n_children(calls[0].args.get()) > 0);
    for (const auto& call : calls)
        EXPECT_EQ(call.sender, sender) << call.member << " came over another connection";
    EXPECT_EQ((*advertised)->group(), "/Client1/EntryGroup1");
    EXPECT_EQ(calls[1].path, "/Client1/EntryGroup1");
    EXPECT_EQ(calls[2].path, "/Client1/EntryGroup1");

    GVariant* args = calls[1].args.get();
    ASSERT_EQ(calls[1].args.typeString(), "(iiussssqaay)");
    // The numbers start at values other than the expected ones, so a field that was not filled in
    // fails its check: interface starts at 0 and must become -1, flags starts at 1 and must become
    // 0.
    gint32 interface = 0, protocol = 0;
    guint32 flags = 1;
    const gchar *name = nullptr, *type = nullptr, *domain = nullptr, *host = nullptr;
    guint16 port = 0;
    GVariant* txt = nullptr;
    // With & the strings point into args, which calls keeps alive to the end of the test. The @
    // hands out a reference of its own to the array, and txtOwned releases it.
    g_variant_get(args, "(iiu&s&s&s&sq@aay)", &interface, &protocol, &flags, &name, &type, &domain,
                  &host, &port, &txt);
    Variant txtOwned(txt);
    EXPECT_EQ(interface, -1);
    EXPECT_EQ(protocol, -1);
    EXPECT_EQ(flags, 0u);
    EXPECT_STREQ(name, "Büro.PC");
    EXPECT_STREQ(type, "_quorvane-linux._tcp");
    EXPECT_STREQ(domain, "");
    EXPECT_STREQ(host, "");
    EXPECT_EQ(port, 53841);
    // Each TXT string exactly as its bytes: no terminating zero on the wire.
    Strings strings;
    for (gsize i = 0; i < g_variant_n_children(txt); ++i) {
        Variant item(g_variant_get_child_value(txt, i));
        gsize size = 0;
        auto* bytes =
            static_cast<const char*>(g_variant_get_fixed_array(item.get(), &size, sizeof(char)));
        // Built with the explicit size, so a zero sent at the end would be kept and fail the
        // comparison: "txtvers=1" would have 10 bytes instead of 9.
        strings.emplace_back(bytes, size);
    }
    EXPECT_EQ(strings, (Strings{"txtvers=1", "id=01abff0010203040"}));

    // The connection is seen on the bus first, so that its absence further down can be put down to
    // close().
    EXPECT_TRUE(onBus(sender));
    (*advertised)->close();
    // Looked at without a wait: Reset has to be in the daemon's record by the time close()
    // returns.
    EXPECT_EQ(fake.members(), (Strings{"EntryGroupNew", "AddService", "Commit", "Reset"}));
    EXPECT_EQ(fake.calls()[3].path, "/Client1/EntryGroup1");
    EXPECT_EQ(fake.calls()[3].sender, sender);
    EXPECT_TRUE(leavesTheBus(sender));

    // A second close finds the connection closed and sends nothing.
    (*advertised)->close();
    EXPECT_EQ(fake.calls().size(), 4u);
}

TEST_F(AdvertiseTest, EachRefusedStepGivesItsErrorAndClosesTheConnection) {
    struct Case {
        test::FakeAvahiOptions options;
        Strings calls;       // what reaches the daemon
        std::string prefix;  // of the error
        std::string cause;   // in the error's innermost message
    };
    const std::string refused = "org.freedesktop.Avahi.InvalidServiceNameError";
    // The braces fill the options in order: refuse, entryGroupNewText, unanswered. The second case
    // refuses nothing but answers EntryGroupNew with a string where an object path belongs, and
    // the error has to name the type it got.
    const Case cases[] = {
        {{{{"EntryGroupNew", "org.freedesktop.Avahi.NoDaemonError"}}, "", {}},
         {"EntryGroupNew"},
         "EntryGroupNew: ",
         "the fake daemon refuses"},
        {{{}, "/Client1/EntryGroup1", {}}, {"EntryGroupNew"}, "EntryGroupNew: ", "(s)"},
        {{{{"AddService", refused}}, "", {}},
         {"EntryGroupNew", "AddService"},
         "AddService: ",
         "the fake daemon refuses"},
        {{{{"Commit", "org.freedesktop.Avahi.TooManyEntriesError"}}, "", {}},
         {"EntryGroupNew", "AddService", "Commit"},
         "Commit: ",
         "the fake daemon refuses"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix + c.cause);
        test::FakeAvahi fake(c.options);
        auto advertised = advertiseService("quorvane-ci", 53841, "01abff0010203040");
        ASSERT_FALSE(advertised.ok());
        EXPECT_TRUE(advertised.error().message().starts_with(c.prefix))
            << advertised.error().message();
        ASSERT_NE(advertised.error().cause(), nullptr);
        // The outermost message names the step. The daemon's own words, or the wrong type, sit at
        // the end of the chain of causes, so root() is searched.
        EXPECT_NE(advertised.error().root().message().find(c.cause), std::string::npos)
            << advertised.error().root().message();
        // The fake records a refused call like any other, so the refused step is the last entry:
        // no later step follows it, nor a Reset of the group.
        EXPECT_EQ(fake.members(), c.calls);
        EXPECT_TRUE(leavesTheBus(fake.calls().at(0).sender));
    }
}

TEST_F(AdvertiseTest, ANameTheBusCannotCarryIsRefusedAtAddService) {
    test::FakeAvahi fake;
    // In UTF-8 the byte 0xE9 opens a three-byte sequence, and here nothing follows it; D-Bus
    // strings have to be valid UTF-8. The record below ends at EntryGroupNew, so the name is
    // turned down on this side, before AddService is sent.
    auto advertised = advertiseService("caf\xe9", 53841, "01abff0010203040");  // Latin-1
    ASSERT_FALSE(advertised.ok());
    EXPECT_EQ(advertised.error().message(),
              "AddService: the name is not valid UTF-8: \"caf\\xe9\"");
    EXPECT_EQ(fake.members(), (Strings{"EntryGroupNew"}));
    EXPECT_TRUE(leavesTheBus(fake.calls().at(0).sender));
}

TEST_F(AdvertiseTest, WithoutADaemonOnTheBusEntryGroupNewFails) {
    // No fake runs here, so there is no record to take the caller's unique name from, and the
    // whole list of connections is compared instead.
    const auto before = test::connectionsOnBus(observer());
    auto advertised = advertiseService("quorvane-ci", 53841, "01abff0010203040");
    ASSERT_FALSE(advertised.ok());
    EXPECT_TRUE(advertised.error().message().starts_with("EntryGroupNew: "))
        << advertised.error().message();
    EXPECT_NE(advertised.error().message().find("org.freedesktop.Avahi"), std::string::npos);
    EXPECT_TRUE(test::waitFor([&] { return test::connectionsOnBus(observer()) == before; }, 5s));
}

TEST(AlternativeServiceName, CountsUpAsAvahiDoes) {
    // Only a blank, a "#" and a number without a leading zero, right at the end, count as a suffix
    // to raise; otherwise " #2" is appended. The number is raised as a number, so 9 becomes 10,
    // and the part before the suffix may be empty, as in " #4".
    const std::pair<std::string, std::string> cases[] = {
        {"Büro.PC", "Büro.PC #2"},
        {"Büro.PC #2", "Büro.PC #3"},
        {"PC #9", "PC #10"},
        {"PC#2", "PC#2 #2"},
        {"PC #", "PC # #2"},
        {"PC #02", "PC #02 #2"},
        {"PC #2x", "PC #2x #2"},
        {"#4", "#4 #2"},
        {" #4", " #5"},
    };
    for (const auto& [name, next] : cases)
        EXPECT_EQ(alternativeServiceName(name), next) << name;
}

// The group's state is the daemon's word only: a collision it reports takes the next name
// in a new group; the same signal from any other connection changes nothing.
TEST_F(AdvertiseTest, ACollisionTheDaemonReportsTakesTheNextNameAndNobodyElseCanCauseOne) {
    test::FakeAvahi fake;
    test::CapturedLog logs;
    auto advertised = advertiseService("quorvane-ci", 53841, "01abff0010203040");
    ASSERT_TRUE(advertised.ok()) << advertised.error();
    auto stranger = BusConnection::open(BusType::System);
    ASSERT_TRUE(stranger.ok()) << stranger.error();
    // The right path and the collision state, so only the sender tells this signal from the
    // daemon's.
    test::emitStateChangedFrom(**stranger, "/Client1/EntryGroup1", 3);
    fake.emitStateChanged("/Client1/EntryGroup1", 2);  // established: nothing to do
    fake.emitStateChanged("/Client1/EntryGroup9", 3);  // not ours
    std::this_thread::sleep_for(300ms);                // the absence of calls is what is looked at
    EXPECT_EQ(fake.members(), (Strings{"EntryGroupNew", "AddService", "Commit"}));

    fake.emitStateChanged("/Client1/EntryGroup1", 3);
    // Three calls from the first registration, one Free, and three from the second make seven.
    ASSERT_TRUE(fake.waitForCallCount(7, 5s));
    EXPECT_EQ(fake.members(), (Strings{"EntryGroupNew", "AddService", "Commit", "Free",
                                       "EntryGroupNew", "AddService", "Commit"}));
    const auto calls = fake.calls();
    EXPECT_EQ(calls[3].path, "/Client1/EntryGroup1");
    const gchar* name = nullptr;
    // Child 3 of AddService's arguments is the name, after interface, protocol and flags; calls[5]
    // is the second AddService.
    g_variant_get_child(calls[5].args.get(), 3, "&s", &name);
    EXPECT_STREQ(name, "quorvane-ci #2");
    EXPECT_EQ((*advertised)->name(), "quorvane-ci #2");
    EXPECT_EQ((*advertised)->group(), "/Client1/EntryGroup2");
    EXPECT_TRUE(logs.waitForLine("mDNS advertising as \"quorvane-ci #2\" on _quorvane-linux._tcp"));
    // The first line captured is the one about the taken name, so the first registration by
    // advertiseService logs nothing itself.
    EXPECT_EQ(logs.lines().front(),
              "mDNS name \"quorvane-ci\" is taken, advertising as \"quorvane-ci #2\"");
}

// A daemon that stops answering holds the start up for one call's deadline at most, and the
// exit only for its withdrawal's short wait: a call the advertisement's own task has under
// way ends when the exit closes the connection.
TEST_F(AdvertiseTest, ADaemonThatHangsHoldsTheStartAndTheExitUpBriefly) {
    struct Case {
        const char* hangs;  // the member never answered
        bool registers;     // whether the start's registration goes through
        bool collides;      // the daemon then reports a collision: the task registers anew
        size_t callsBeforeTheExit;
    };
    // The last number counts what the daemon has received before close(). With "Free" hanging that
    // is three calls for the registration and the Free itself, which is recorded though never
    // answered. With "Reset" hanging it stays at three, since Reset is sent only on the way out.
    const Case cases[] = {
        {"EntryGroupNew", false, false, 1},
        {"Free", true, true, 4},  // the task waits in Free when the exit comes
        {"Reset", true, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hangs);
        test::FakeAvahiOptions hanging;
        hanging.unanswered = {c.hangs};
        test::FakeAvahi fake(hanging);
        test::CapturedLog logs;
        const auto started = std::chrono::steady_clock::now();
        auto advertised = keepAdvertised("quorvane-ci", 53841, "01abff0010203040");
        // Unlike advertiseService, keepAdvertised succeeds even when the first registration fails;
        // the failure only shows in the log.
        ASSERT_TRUE(advertised.ok()) << advertised.error();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
        if (c.registers) {
            EXPECT_TRUE(
                logs.waitForLine("mDNS advertising as \"quorvane-ci\" on _quorvane-linux._tcp"));
        } else {
            EXPECT_EQ(logs.linesStartingWith("mDNS advertise failed (continuing without it): " +
                                             std::string(c.hangs) + ": ")
                          .size(),
                      1u);
        }
        if (c.collides)
            fake.emitStateChanged("/Client1/EntryGroup1", 3);
        // For the "Free" case this wait makes sure that the task is already stuck in its call when
        // close() begins.
        ASSERT_TRUE(fake.waitForCallCount(c.callsBeforeTheExit, 5s));
        const std::string sender = fake.calls().front().sender;
        // Only lines logged from here on are checked below, because the "EntryGroupNew" case has
        // already logged its one failure. A call that the exit cuts short must not be reported as
        // another.
        const size_t linesBeforeTheExit = logs.lines().size();

        const auto closing = std::chrono::steady_clock::now();
        (*advertised)->close();
        EXPECT_LT(std::chrono::steady_clock::now() - closing, 2500ms);
        EXPECT_TRUE(leavesTheBus(sender));
        const auto lines = logs.lines();
        for (size_t k = linesBeforeTheExit; k < lines.size(); ++k)
            EXPECT_FALSE(lines[k].starts_with("mDNS advertise failed")) << lines[k];
    }
}

TEST(AdvertiseWithoutBus, ConnectSystemBusFails) {
    test::TempHome home;
    // Nothing listens at this path, so opening the connection fails before any call is made, and
    // the error names that step instead of a member.
    home.env().set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
    auto advertised = advertiseService("quorvane-ci", 53841, "01abff0010203040");
    ASSERT_FALSE(advertised.ok());
    EXPECT_TRUE(advertised.error().message().starts_with("connect system bus: "))
        << advertised.error().message();
}

}  // namespace
}  // namespace qv
