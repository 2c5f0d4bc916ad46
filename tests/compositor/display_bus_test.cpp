// The display operations over the bus: against the fake compositor for replies the real
// one never gives, and against the real headless compositor for its virtual monitors.
#include <gtest/gtest.h>

#include "base/bus_testing.h"
#include "compositor/display.h"
#include "tests/support/captured_log.h"
#include "tests/support/environment.h"
#include "tests/support/fake_compositor.h"
#include "tests/support/headless_mutter.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A fake compositor that serves this display state and no remote desktop.
test::FakeCompositorOptions displayOnly(const std::string& state) {
    test::FakeCompositorOptions options;
    options.remoteDesktop = false;
    options.displayState = state;
    return options;
}

// Each test makes its own FakeCompositor after the fixture has set up the bus, so a test can also
// run with nothing serving the display configuration.
class DisplayOverFakeCompositor : public testing::Test {
  protected:
    // Returns null after recording a failure, since gtest's ASSERT macros can't be used in a
    // function that returns a value. Each caller therefore asserts the pointer before it
    // dereferences it.
    std::unique_ptr<BusConnection> connect() {
        auto connection = BusConnection::open(BusType::Session);
        EXPECT_TRUE(connection.ok()) << connection.error();
        return connection.ok() ? std::move(connection).value() : nullptr;
    }

    // Must stay declared before `bus`, whose initializer uses its path; members are destroyed in
    // reverse order, so the directory also outlives the bus.
    test::TempHome home;
    test::PrivateBus bus{home.path()};
};

// Each new session's size is read afresh, within its time limit; when the compositor gives
// no size, fails or is slow, the last good size stays.
TEST_F(DisplayOverFakeCompositor, SessionScreenSizeFollowsChangesAndKeepsTheLastGoodSize) {
    test::FakeCompositor fake(
        displayOnly(test::fakeDisplayState({{"Meta-0", 1920, 1080, 1.0, true}})));
    auto connection = connect();
    ASSERT_TRUE(connection);
    test::CapturedLog logs;
    // The starting size equals what the fake reports, so the first read finds no change and logs
    // nothing.
    SessionScreenSize screen(*connection, ScreenSize{1920, 1080}, 500ms);
    const auto sides = [](ScreenSize size) { return std::pair(size.width, size.height); };

    EXPECT_EQ(sides(screen.read()), std::pair(1920, 1080));
    EXPECT_TRUE(logs.lines().empty()) << "an unchanged size is not logged";

    // The old monitor stays and only loses its primary flag, so the new size shows that the read
    // follows the primary monitor.
    fake.setDisplayState(test::fakeDisplayState(
        {{"Meta-0", 1920, 1080, 1.0, false}, {"Meta-1", 2560, 1440, 1.0, true}}));
    EXPECT_EQ(sides(screen.read()), std::pair(2560, 1440));

    // With no monitors the compositor still answers without an error and the size comes out as
    // 0x0, which must not replace 2560x1440.
    fake.setDisplayState(test::fakeDisplayState({}));
    EXPECT_EQ(sides(screen.read()), std::pair(2560, 1440));

    // The new state is in place before the delay starts, so the later read without a delay can
    // pick it up.
    fake.setDisplayState(test::fakeDisplayState({{"Meta-0", 3840, 2160, 2.0, true}}));
    fake.setReplyDelay("GetCurrentState", 3s);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(sides(screen.read()), std::pair(2560, 1440));
    // The bound lies between the 500ms limit given to `screen` and the fake's 3s delay, so waiting
    // for the full reply would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "the read's own time limit";

    // The state set before the slow read is now delivered: 3840x2160 at scale 2.0 is 1920x1080 in
    // logical pixels.
    fake.setReplyDelay("GetCurrentState", 0ms);
    EXPECT_EQ(sides(screen.read()), std::pair(1920, 1080));

    const auto lines = logs.lines();
    // Five reads give four lines, because the unchanged first one is silent. This has to be an
    // ASSERT, since the lines are indexed below.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "screen size: 2560x1440");
    // The empty state was answered without an error, so `<nil>` stands where the error text would
    // be.
    EXPECT_EQ(lines[1], "currentScreenSize failed (<nil>), keeping 2560x1440");
    EXPECT_TRUE(lines[2].starts_with("currentScreenSize failed (")) << lines[2];
    EXPECT_TRUE(lines[2].ends_with("), keeping 2560x1440")) << lines[2];
    // The timed-out read carries an error text of its own, unlike the empty state.
    EXPECT_NE(lines[2], lines[1]);
    EXPECT_EQ(lines[3], "screen size: 1920x1080");
}

TEST_F(DisplayOverFakeCompositor, ScreenSizeReadsTheStateTwiceAndLeavesTheConnectionOpen) {
    // The primary monitor is listed second, so taking the first entry would give 1920x1080. The
    // expected size is 2560/2.0 by 1600/2.0, that is 1280x800.
    test::FakeCompositor fake(displayOnly(test::fakeDisplayState(
        {{"Meta-0", 1920, 1080, 1.0, false}, {"Meta-1", 2560, 1600, 2.0, true}})));
    auto connection = connect();
    ASSERT_TRUE(connection);

    auto size = currentScreenSize(*connection);
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_EQ(size->width, 1280);
    EXPECT_EQ(size->height, 800);
    EXPECT_FALSE(BusConnectionAccess::closed(*connection));
    // Taken before the operations further down, which make calls of their own, so the count covers
    // currentScreenSize alone.
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u) << "the connector and the size come from two calls";
    for (const auto& call : calls) {
        EXPECT_EQ(call.text, "GetCurrentState");
        EXPECT_EQ(call.sender, BusConnectionAccess::uniqueName(*connection));
        EXPECT_FALSE(call.noReplyExpected);
    }

    auto connector = currentPrimaryMonitorConnector(*connection);
    ASSERT_TRUE(connector.ok()) << connector.error();
    EXPECT_EQ(*connector, "Meta-1");
    auto other = monitorSizeForConnector(*connection, "Meta-0");
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_EQ(other->width, 1920);
    EXPECT_EQ(other->height, 1080);
    // An unknown connector is not an error but gives 0x0, so a caller has to check for zero as
    // well as for failure.
    auto unknown = monitorSizeForConnector(*connection, "Meta-7");
    ASSERT_TRUE(unknown.ok()) << unknown.error();
    EXPECT_EQ(unknown->width, 0);
    EXPECT_EQ(unknown->height, 0);
}

TEST_F(DisplayOverFakeCompositor, AnEmptyStateGivesZeroWithoutAnErrorAfterOneCall) {
    test::FakeCompositor fake(displayOnly(test::fakeDisplayState({})));
    auto connection = connect();
    ASSERT_TRUE(connection);
    auto size = currentScreenSize(*connection);
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_EQ(size->width, 0);
    EXPECT_EQ(size->height, 0);
    // With no primary connector to look up, the second call for the size is never made.
    EXPECT_EQ(fake.calls().size(), 1u);
}

TEST_F(DisplayOverFakeCompositor, AReplyOfTheWrongShapeIsAnErrorFromEveryOperation) {
    // This text parses as a tuple of type `(us)`, and the error is expected to name that type.
    test::FakeCompositor fake(displayOnly("(uint32 1, 'monitors')"));
    auto connection = connect();
    ASSERT_TRUE(connection);
    auto state = currentDisplayState(*connection);
    ASSERT_FALSE(state.ok());
    EXPECT_NE(state.error().message().find("(us)"), std::string::npos) << state.error();
    auto connector = currentPrimaryMonitorConnector(*connection);
    EXPECT_FALSE(connector.ok());
    auto size = currentScreenSize(*connection);
    ASSERT_FALSE(size.ok());
    // currentScreenSize fails in its first step and passes the error on without adding a prefix.
    EXPECT_EQ(size.error().message(), state.error().message()) << "returned unchanged";
    auto bySize = monitorSizeForConnector(*connection, "Meta-0");
    EXPECT_FALSE(bySize.ok());
}

TEST_F(DisplayOverFakeCompositor, WithoutTheServiceTheBusErrorIsReturnedUnchanged) {
    // No FakeCompositor is made here, so nothing on the private bus owns the service name and the
    // call itself fails.
    auto connection = connect();
    ASSERT_TRUE(connection);
    auto size = currentScreenSize(*connection);
    ASSERT_FALSE(size.ok());
    const std::string text = size.error().message();
    EXPECT_NE(text.find("org.gnome.Mutter.DisplayConfig"), std::string::npos) << text;
    EXPECT_EQ(text.find("display state"), std::string::npos) << "no prefix: " << text;
    EXPECT_FALSE(BusConnectionAccess::closed(*connection));
}

// `monitors` is what the compositor is started with; `connector`, `width` and `height` are what is
// expected of the primary one, with the size already divided by its scale.
struct RealCase {
    const char* name;
    std::vector<test::VirtualMonitor> monitors;
    std::string connector;
    int width;
    int height;
};

// Test names carry the case; its bytes say nothing.
void PrintTo(const RealCase& c, std::ostream* out) {
    *out << c.name;
}

// There is no shared state: the virtual monitors are a start option, so each case starts a
// compositor of its own.
class DisplayOverRealCompositor : public testing::TestWithParam<RealCase> {};

TEST_P(DisplayOverRealCompositor, ReportsThePrimaryVirtualMonitorInLogicalPixels) {
    const RealCase& c = GetParam();
    test::TempHome home;
    test::HeadlessMutterOptions options;
    options.monitors = c.monitors;
    test::HeadlessMutter mutter(home.path(), options);
    auto connection = BusConnection::open(BusType::Session);
    ASSERT_TRUE(connection.ok()) << connection.error();

    auto state = currentDisplayState(**connection);
    ASSERT_TRUE(state.ok()) << state.error();
    // Asserted because the first monitor is indexed next.
    ASSERT_EQ(state->monitors.size(), c.monitors.size());
    EXPECT_EQ(state->monitors[0].Spec.Connector, "Meta-0");
    EXPECT_EQ(state->monitors[0].Spec.Product, "MetaVirtualMonitor");

    auto connector = currentPrimaryMonitorConnector(**connection);
    ASSERT_TRUE(connector.ok()) << connector.error();
    EXPECT_EQ(*connector, c.connector);
    auto size = currentScreenSize(**connection);
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_EQ(size->width, c.width) << mutter.log();
    EXPECT_EQ(size->height, c.height);
}

// The scaled cases expect 2560x1600 / 2.0 = 1280x800 and 1920x1080 / 1.25 = 1536x864. The lambda
// turns `name` into part of the test name, so a new case needs a unique one made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    VirtualMonitors, DisplayOverRealCompositor,
    testing::Values(RealCase{"OneFullHd", {{1920, 1080}}, "Meta-0", 1920, 1080},
                    RealCase{"SecondMonitorPrimary",
                             {{1920, 1080, 1.0, false}, {1280, 720, 1.0, true}},
                             "Meta-1",
                             1280,
                             720},
                    RealCase{"Scale2", {{2560, 1600, 2.0}}, "Meta-0", 1280, 800},
                    RealCase{"FractionalScaleBesideAnotherMonitor",
                             {{1920, 1080, 1.25}, {1280, 720}},
                             "Meta-0",
                             1536,
                             864}),
    [](const testing::TestParamInfo<RealCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qv
