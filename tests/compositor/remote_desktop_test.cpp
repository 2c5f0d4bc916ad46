// Opening, starting and closing a remote-desktop session against the fake compositor:
// the error texts, what stays open after a failure, and closing from several places.
#include "compositor/remote_desktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/bus_testing.h"
#include "compositor/remote_desktop_testing.h"
#include "tests/support/bus_names.h"
#include "tests/support/environment.h"
#include "tests/support/fake_compositor.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

class RemoteDesktopTest : public testing::Test {
  protected:
    // The connections on the bus, by unique name, seen from a connection of the test's own.
    std::vector<std::string> connectionsOnBus() {
        if (!observer)
            observer = std::move(BusConnection::open(BusType::Session)).value();
        return test::connectionsOnBus(*observer);
    }

    test::TempHome home;
    test::PrivateBus bus{home.path()};
    std::unique_ptr<BusConnection> observer;
};

TEST_F(RemoteDesktopTest, OpensAndStartsASessionOnAConnectionOfItsOwn) {
    test::FakeCompositor fake;
    auto first = RemoteDesktop::open();
    auto second = RemoteDesktop::open();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();

    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].text, "CreateSession");
    EXPECT_EQ(calls[1].text, "Start");
    EXPECT_EQ(calls[0].session, 1);
    EXPECT_EQ(calls[1].session, 1);
    EXPECT_EQ(calls[2].session, 2);
    for (const auto& call : calls) {
        EXPECT_FALSE(call.noReplyExpected) << call.text << " is a waited call";
        EXPECT_EQ(call.error, "");
    }
    // Each handle talks over its own connection, which owns its session.
    const std::string firstName = BusConnectionAccess::uniqueName((*first)->bus());
    const std::string secondName = BusConnectionAccess::uniqueName((*second)->bus());
    EXPECT_NE(firstName, secondName);
    EXPECT_EQ(calls[0].sender, firstName);
    EXPECT_EQ(calls[1].sender, firstName);
    EXPECT_EQ(calls[3].sender, secondName);
    EXPECT_EQ((*first)->session().name, "org.gnome.Mutter.RemoteDesktop");
    EXPECT_EQ((*first)->session().path, fake.session(1)->path);
    EXPECT_EQ((*first)->session().interface, "org.gnome.Mutter.RemoteDesktop.Session");
    EXPECT_TRUE(fake.session(1)->started);
    EXPECT_TRUE(fake.session(2)->started);
}

TEST_F(RemoteDesktopTest, WithoutTheServiceCreateSessionFailsAndNoConnectionStays) {
    test::FakeCompositorOptions options;
    options.remoteDesktop = false;
    test::FakeCompositor fake(options);
    const auto before = connectionsOnBus();

    auto rd = RemoteDesktop::open();

    ASSERT_FALSE(rd.ok());
    const std::string text = rd.error().message();
    EXPECT_TRUE(text.starts_with("CreateSession: ")) << text;
    ASSERT_NE(rd.error().cause(), nullptr) << "the bus error stays attached";
    EXPECT_EQ(text, "CreateSession: " + rd.error().cause()->message());
    EXPECT_NE(text.find("org.gnome.Mutter.RemoteDesktop"), std::string::npos) << text;
    EXPECT_TRUE(test::waitFor([&] { return connectionsOnBus() == before; }, 5s))
        << "a connection of the failed open is still on the bus";
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(RemoteDesktopTest, ARefusedStartFailsAndClosesTheConnectionWithoutStop) {
    test::FakeCompositorOptions options;
    options.startError = "org.freedesktop.DBus.Error.Failed";
    options.startErrorMessage = "no seat for you";
    test::FakeCompositor fake(options);
    const auto before = connectionsOnBus();

    auto rd = RemoteDesktop::open();

    ASSERT_FALSE(rd.ok());
    const std::string text = rd.error().message();
    EXPECT_TRUE(text.starts_with("Start: ")) << text;
    EXPECT_NE(text.find("no seat for you"), std::string::npos) << text;
    EXPECT_TRUE(fake.waitForOwnerGone(1, 5s)) << "the session's connection was left open";
    EXPECT_TRUE(test::waitFor([&] { return connectionsOnBus() == before; }, 5s));
    EXPECT_EQ(fake.callTexts(1), (Texts{"CreateSession", "Start"}));
}

TEST_F(RemoteDesktopTest, AnUnreachableBusFailsWithTheConnectPrefix) {
    home.env().set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "nobus").string());
    auto rd = RemoteDesktop::open();
    ASSERT_FALSE(rd.ok());
    EXPECT_TRUE(rd.error().message().starts_with("connect session bus: ")) << rd.error();
}

TEST_F(RemoteDesktopTest, CloseStopsOnceAndASecondCloseDoesNothing) {
    test::FakeCompositor fake;
    auto rd = RemoteDesktop::open();
    ASSERT_TRUE(rd.ok()) << rd.error();
    std::shared_ptr<RemoteDesktop> handle = *rd;

    handle->close();
    EXPECT_TRUE(RemoteDesktopAccess::closed(*handle));
    EXPECT_TRUE(fake.session(1)->stopped);
    EXPECT_TRUE(fake.waitForOwnerGone(1, 5s));

    const auto start = std::chrono::steady_clock::now();
    handle->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(fake.callTexts(1), (Texts{"CreateSession", "Start", "Stop"}));
}

TEST_F(RemoteDesktopTest, ConcurrentClosesSendOneStopAndBothReturnClosed) {
    // A slow Stop keeps the first close busy while the second arrives.
    test::FakeCompositorOptions options;
    options.replyDelay["Stop"] = 500ms;
    test::FakeCompositor fake(options);
    auto rd = RemoteDesktop::open();
    ASSERT_TRUE(rd.ok()) << rd.error();
    std::shared_ptr<RemoteDesktop> handle = *rd;

    std::thread other([&] { handle->close(); });
    ASSERT_TRUE(fake.waitForCall("Stop", 5s));
    const auto stopArrived = std::chrono::steady_clock::now();
    handle->close();
    // The second close came back only when the first one's Stop had been answered.
    EXPECT_GE(std::chrono::steady_clock::now() - stopArrived, 250ms);
    EXPECT_TRUE(RemoteDesktopAccess::closed(*handle));
    other.join();
    EXPECT_TRUE(fake.waitForOwnerGone(1, 5s));
    EXPECT_EQ(fake.callTexts(1), (Texts{"CreateSession", "Start", "Stop"}));
}

TEST_F(RemoteDesktopTest, NotificationsAfterCloseNeitherBlockNorArrive) {
    test::FakeCompositor fake;
    auto rd = RemoteDesktop::open();
    ASSERT_TRUE(rd.ok()) << rd.error();
    std::shared_ptr<RemoteDesktop> handle = *rd;
    handle->close();

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        handle->notifyPointerMotionRelative(1, 1);
        handle->notifyPointerButton(272, true);
        handle->notifyPointerAxisDiscrete(0, 1);
        handle->notifyKeyboardKeycode(30, true);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // A later session's waited calls pass through the same fake: had anything of the
    // closed handle been on its way, it would be recorded by now.
    auto later = RemoteDesktop::open();
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_EQ(fake.callTexts(1), (Texts{"CreateSession", "Start", "Stop"}));
}

TEST_F(RemoteDesktopTest, NotificationsAreFireAndForgetOnTheSessionsOwnConnection) {
    test::FakeCompositor fake;
    auto rd = RemoteDesktop::open();
    ASSERT_TRUE(rd.ok()) << rd.error();
    std::shared_ptr<RemoteDesktop> handle = *rd;

    handle->notifyPointerMotionRelative(-1.5, 2);
    handle->notifyPointerButton(274, false);
    handle->notifyPointerAxisDiscrete(1, -7);
    handle->notifyKeyboardKeycode(126, true);
    ASSERT_TRUE(fake.waitForCallCount(6, 5s));

    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[2].text, "NotifyPointerMotionRelative(-1.5, 2)");
    EXPECT_EQ(calls[3].text, "NotifyPointerButton(274, false)");
    EXPECT_EQ(calls[4].text, "NotifyPointerAxisDiscrete(1, -7)");
    EXPECT_EQ(calls[5].text, "NotifyKeyboardKeycode(126, true)");
    for (size_t i = 2; i < calls.size(); ++i) {
        EXPECT_TRUE(calls[i].noReplyExpected) << calls[i].text;
        EXPECT_EQ(calls[i].sender, BusConnectionAccess::uniqueName(handle->bus()));
        EXPECT_EQ(calls[i].session, 1);
        EXPECT_EQ(calls[i].error, "") << calls[i].text;
    }
}

TEST_F(RemoteDesktopTest, DroppingTheLastReferenceEndsTheSessionWithoutWaiting) {
    test::FakeCompositor fake;
    {
        auto rd = RemoteDesktop::open();
        ASSERT_TRUE(rd.ok()) << rd.error();
    }
    EXPECT_TRUE(fake.waitForOwnerGone(1, 5s));
    EXPECT_EQ(fake.callTexts(1), (Texts{"CreateSession", "Start"}));
}

// The fake answers like the real compositor (see real_compositor_test.cpp): a session
// belongs to its connection, and ends with Stop or with that connection.
TEST_F(RemoteDesktopTest, TheFakeTiesSessionsToTheirConnectionLikeTheRealCompositor) {
    test::FakeCompositor fake;
    auto first = RemoteDesktop::open();
    auto second = RemoteDesktop::open();
    ASSERT_TRUE(first.ok() && second.ok());
    const BusObject firstSession = (*first)->session();
    const BusObject secondSession = (*second)->session();
    auto outsider = [&](const BusObject& session) {
        auto reply = (*second)->bus().call(session, "Stop", nullptr, nullptr);
        return reply.ok() ? std::string("answered") : reply.error().message();
    };
    EXPECT_NE(outsider(firstSession).find("AccessDenied"), std::string::npos);
    auto again = (*first)->bus().call(firstSession, "Start", nullptr, nullptr);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().message().find("Already started"), std::string::npos);

    (*first)->close();
    EXPECT_NE(outsider(firstSession).find("Object does not exist"), std::string::npos);
    auto calls = fake.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().text, "Stop");
    EXPECT_EQ(calls.back().error, "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_EQ(calls.back().sender, BusConnectionAccess::uniqueName((*second)->bus()));

    const std::string secondOwner = BusConnectionAccess::uniqueName((*second)->bus());
    second = Error("dropped");
    EXPECT_TRUE(fake.waitForOwnerGone(2, 5s));
    EXPECT_FALSE(fake.session(2)->stopped);
    EXPECT_EQ(fake.session(2)->owner, secondOwner);
}

// The compositor's own end of a session, heard on the session's connection: its "Closed"
// signal (of that session only) or the compositor leaving the bus. Told once, at once to a
// late listener, and never after close() has begun.
TEST_F(RemoteDesktopTest, TheCompositorsOwnEndIsToldOnceAndNeverAfterClose) {
    std::optional<test::FakeCompositor> fake(std::in_place);
    auto first = RemoteDesktop::open();
    auto second = RemoteDesktop::open();
    auto third = RemoteDesktop::open();
    ASSERT_TRUE(first.ok() && second.ok() && third.ok());
    std::atomic<int> firstTold{0}, secondTold{0}, thirdTold{0};
    (*first)->onEnded([&] { firstTold.fetch_add(1); });
    (*second)->onEnded([&] { secondTold.fetch_add(1); });
    (*third)->onEnded([&] { thirdTold.fetch_add(1); });
    // A waited call to the compositor: its reply comes after every signal it sent before,
    // and those have passed the filter by then.
    auto roundTrip = [](RemoteDesktop& rd) {
        (void)rd.bus().call(rd.session(), "Start", nullptr, nullptr);
    };

    // The second session's end is not the first's.
    fake->emitSessionSignal(2, "Closed", "()");
    ASSERT_TRUE(test::waitFor([&] { return secondTold.load() == 1; }));
    roundTrip(**first);
    EXPECT_EQ(firstTold.load(), 0);
    fake->emitSessionSignal(2, "Closed", "()");
    fake->emitSessionSignal(1, "Closed", "()");
    ASSERT_TRUE(test::waitFor([&] { return firstTold.load() == 1; }));
    roundTrip(**second);
    EXPECT_EQ(secondTold.load(), 1) << "told twice";
    std::atomic<int> late{0};
    (*first)->onEnded([&] { late.fetch_add(1); });
    EXPECT_EQ(late.load(), 1);

    // A closed handle hears nothing of the compositor's end, and a listener added after
    // close() is never told.
    (*third)->close();
    std::atomic<int> afterClose{0};
    (*third)->onEnded([&] { afterClose.fetch_add(1); });

    // The compositor leaves the bus: every session that was open ends with it.
    auto fourth = RemoteDesktop::open();
    ASSERT_TRUE(fourth.ok());
    std::atomic<int> fourthTold{0};
    (*fourth)->onEnded([&] { fourthTold.fetch_add(1); });
    fake.reset();
    EXPECT_TRUE(test::waitFor([&] { return fourthTold.load() == 1; }));
    EXPECT_EQ(firstTold.load(), 1);
    EXPECT_EQ(thirdTold.load(), 0);
    EXPECT_EQ(afterClose.load(), 0);
}

// Another program on the session bus sends the signals that would end the session: the
// session's "Closed" and the bus daemon's NameOwnerChanged for the compositor's name, to
// every listener and straight to the session's connection. None of them ends it; the
// compositor's own "Closed" does.
TEST_F(RemoteDesktopTest, OnlyTheCompositorAndTheBusDaemonCanEndTheSession) {
    test::FakeCompositor fake;
    auto rd = RemoteDesktop::open();
    ASSERT_TRUE(rd.ok()) << rd.error();
    std::atomic<int> told{0};
    (*rd)->onEnded([&] { told.fetch_add(1); });
    auto forger = BusConnection::open(BusType::Session);
    ASSERT_TRUE(forger.ok()) << forger.error();

    for (const std::string& destination :
         {std::string(), BusConnectionAccess::uniqueName((*rd)->bus())}) {
        SCOPED_TRACE(destination.empty() ? "to every listener" : "to the session's connection");
        test::emitSignalFrom(**forger, destination, (*rd)->session().path,
                             "org.gnome.Mutter.RemoteDesktop.Session", "Closed", nullptr);
        test::emitSignalFrom(**forger, destination, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameOwnerChanged",
                             g_variant_new("(sss)", "org.gnome.Mutter.RemoteDesktop",
                                           (*rd)->compositor().c_str(), ""));
    }
    (void)(*rd)->bus().call((*rd)->session(), "Start", nullptr, nullptr);
    std::this_thread::sleep_for(200ms);  // what is looked at is that nothing happens
    EXPECT_EQ(told.load(), 0);

    fake.emitSessionSignal(fake.lastSession(), "Closed", "()");
    EXPECT_TRUE(test::waitFor([&] { return told.load() == 1; }));
}

}  // namespace
}  // namespace qv
