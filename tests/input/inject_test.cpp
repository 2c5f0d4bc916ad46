// What the compositor receives for sequences of mouse and keyboard reports, and from
// releaseAll: exact notification sequences, recorded by the fake compositor in arrival
// order. Each case starts from nothing held and carries the held state from report to
// report as the session manager does.
#include <gtest/gtest.h>

#include <vector>

#include "compositor/remote_desktop_testing.h"
#include "input/input.h"
#include "tests/support/environment.h"
#include "tests/support/fake_compositor.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Payload = std::array<uint8_t, kReportSize>;
using Texts = std::vector<std::string>;

// Each test gets its own home, bus and fake compositor with one open session. Reports go in
// through mouse() and keyboard(), which keep `held` up to date, and the result is read back as the
// call texts the fake recorded for that session.
class InjectTest : public testing::Test {
  protected:
    // The order matters: the bus needs the home's path, the fake must be up before open() asks for
    // a session, and lastSession() names the session just made only once open() has returned.
    void SetUp() override {
        bus.emplace(home.path());
        fake.emplace();
        auto opened = RemoteDesktop::open();
        ASSERT_TRUE(opened.ok()) << opened.error();
        held.rd = std::move(opened).value();
        session = fake->lastSession();
    }

    // The notifications the compositor got from the session, in arrival order. Stop is a
    // waited call on the same connection, so everything sent before it has arrived.
    Texts notificationsAfterClose() {
        held.rd->close();
        Texts texts = fake->callTexts(session);
        // CreateSession, Start and Stop are there even when no report sent anything. EXPECT does
        // not leave the function, so the return below keeps texts[1] and the iterator range at the
        // end valid for a shorter list.
        EXPECT_GE(texts.size(), 3u);
        if (texts.size() < 3)
            return texts;
        EXPECT_EQ(texts.front(), "CreateSession");
        EXPECT_EQ(texts[1], "Start");
        EXPECT_EQ(texts.back(), "Stop");
        // This looks at the calls of every session the fake recorded, not only this one, so a
        // refused call fails the test even if its text is the expected one.
        for (const test::FakeCall& call : fake->calls()) {
            EXPECT_EQ(call.error, "") << call.text << " was refused";
        }
        // Cuts off the two opening calls and Stop: CreateSession, Start, X, Stop gives {X}, and
        // exactly three calls give an empty list, which the cases that send nothing expect.
        return Texts(texts.begin() + 2, texts.end() - 1);
    }

    // The old button byte is saved before it is overwritten, because injectMouse works from the
    // difference: with 0x01 held, a report of 0x06 releases left and presses right and middle.
    void mouse(const Payload& bytes) {
        MouseReport report = decodeMouseReport(bytes);
        uint8_t previous = held.lastButtons;
        held.lastButtons = report.buttons;
        injectMouse(*held.rd, previous, report);
    }

    void keyboard(const Payload& bytes) {
        KeyboardReport report = decodeKeyboardReport(bytes);
        uint8_t previousModifiers = held.lastModifiers;
        // A copy, not a reference: lastKeys is overwritten before injectKeyboard compares the old
        // set with the new one.
        KeySet previousKeys = held.lastKeys;
        held.lastModifiers = report.modifiers;
        held.lastKeys = report.keys;
        injectKeyboard(*held.rd, previousModifiers, previousKeys, report);
    }

    // Members are destroyed in reverse order, so `held` drops its remote desktop while the fake
    // compositor and the bus still exist, and the home goes last.
    test::TempHome home;
    std::optional<test::PrivateBus> bus;
    std::optional<test::FakeCompositor> fake;
    HeldInput held;
    int session = 0;
};

// These helpers must match the fake's text form character for character. The offsets are passed as
// strings so that a case spells out how the number appears, "5" and not "5.0".
std::string motion(const char* dx, const char* dy) {
    return std::string("NotifyPointerMotionRelative(") + dx + ", " + dy + ")";
}
// Codes are Linux input event codes: 272 left, 273 right, 274 middle.
std::string button(int code, bool pressed) {
    return "NotifyPointerButton(" + std::to_string(code) + ", " + (pressed ? "true" : "false") +
           ")";
}
// Axis 0 is vertical and 1 is horizontal; steps keep their sign.
std::string wheel(int axis, int steps) {
    return "NotifyPointerAxisDiscrete(" + std::to_string(axis) + ", " + std::to_string(steps) + ")";
}
// Takes a Linux key code, not the usage from the report: usage 0x04, the a key, arrives as 30.
std::string key(int code, bool pressed) {
    return "NotifyKeyboardKeycode(" + std::to_string(code) + ", " + (pressed ? "true" : "false") +
           ")";
}

// `expected` is one flat list for all reports together, so it does not show which report sent
// what. `reports` must not be empty for the mouse test, which reads the last one.
struct SequenceCase {
    const char* name;
    std::vector<Payload> reports;
    Texts expected;
};

// Test names carry the case; its bytes say nothing.
void PrintTo(const SequenceCase& c, std::ostream* out) {
    *out << c.name;
}

class MouseSequence : public InjectTest, public testing::WithParamInterface<SequenceCase> {};

TEST_P(MouseSequence, SendsExactlyTheseNotificationsInOrder) {
    for (const Payload& report : GetParam().reports)
        mouse(report);
    const uint8_t lastButtons = held.lastButtons;
    EXPECT_EQ(notificationsAfterClose(), GetParam().expected);
    // Bits without a button stay too: after a report of 0x08, which sends nothing, the held byte
    // is 0x08.
    EXPECT_EQ(lastButtons, GetParam().reports.back()[0]) << "the button byte is kept whole";
    // Only the Notify calls are checked, as the session calls wait for their answer.
    for (const test::FakeCall& call : fake->calls()) {
        if (call.text.rfind("Notify", 0) == 0) {
            EXPECT_TRUE(call.noReplyExpected) << call.text << " must be fire-and-forget";
        }
    }
}

// Byte 0 holds the buttons, bytes 1-2 and 3-4 the signed big-endian dx and dy, so 0x01 0x02 is 258
// and 0xFF 0xFE is -2. Bytes 5 and 6 are the signed vertical and horizontal wheel. Vertical 0x80
// is -128 and its negation, 128, no longer fits a signed byte, so it must be negated in a wider
// type.
INSTANTIATE_TEST_SUITE_P(
    Reports, MouseSequence,
    testing::Values(
        SequenceCase{"MotionThenLeftThenRight",
                     {{0x03, 0x00, 0x05, 0, 0, 0, 0}},
                     {motion("5", "0"), button(272, true), button(273, true)}},
        SequenceCase{"AllThreeReleasedLeftRightMiddle",
                     {{0x07, 0, 0, 0, 0, 0, 0}, {0x00, 0, 0, 0, 0, 0, 0}},
                     {button(272, true), button(273, true), button(274, true), button(272, false),
                      button(273, false), button(274, false)}},
        SequenceCase{"DxFFFFIsMinusOne", {{0, 0xFF, 0xFF, 0, 0, 0, 0}}, {motion("-1", "0")}},
        SequenceCase{"DyAloneStillMoves", {{0, 0, 0, 0x01, 0x02, 0, 0}}, {motion("0", "258")}},
        SequenceCase{"Vertical0x80Sends128", {{0, 0, 0, 0, 0, 0x80, 0}}, {wheel(0, 128)}},
        SequenceCase{"Horizontal0x80SendsMinus128", {{0, 0, 0, 0, 0, 0, 0x80}}, {wheel(1, -128)}},
        SequenceCase{"VerticalIsNegatedHorizontalIsNot",
                     {{0, 0, 0, 0, 0, 0x03, 0xFD}, {0, 0, 0, 0, 0, 0xFD, 0x03}},
                     {wheel(0, -3), wheel(1, -3), wheel(0, 3), wheel(1, 3)}},
        SequenceCase{"Bit08AloneSendsNothing", {{0x08, 0, 0, 0, 0, 0, 0}}, {}},
        SequenceCase{"UnchangedButtonsSendNothing",
                     {{0x01, 0, 0, 0, 0, 0, 0}, {0x01, 0, 0, 0, 0, 0, 0}},
                     {button(272, true)}},
        SequenceCase{"OneReportInFullOrder",
                     {{0x01, 0, 0, 0, 0, 0, 0}, {0x06, 0x01, 0x02, 0xFF, 0xFE, 0x01, 0x02}},
                     {button(272, true), motion("258", "-2"), button(272, false), button(273, true),
                      button(274, true), wheel(0, -1), wheel(1, 2)}}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// Byte 0 holds the modifier bits and the other six are usage slots, 0 for empty. Modifiers go out
// by kind, left before right, not by bit value: 0x01, 0x10, 0x02, 0x20, 0x04, 0x40, 0x08, 0x80.
// From 0x09 to 0x18, bit 0x08 stays held, so only 29 goes up and 97 down.
class KeyboardSequence : public InjectTest, public testing::WithParamInterface<SequenceCase> {};

TEST_P(KeyboardSequence, SendsExactlyTheseNotificationsInOrder) {
    for (const Payload& report : GetParam().reports)
        keyboard(report);
    EXPECT_EQ(notificationsAfterClose(), GetParam().expected);
}

// Releases and presses within one report go out in ascending usage order.
INSTANTIATE_TEST_SUITE_P(
    Reports, KeyboardSequence,
    testing::Values(
        SequenceCase{"ControlThenAlt",
                     {{0x00, 0, 0, 0, 0, 0, 0}, {0x05, 0, 0, 0, 0, 0, 0}},
                     {key(29, true), key(56, true)}},
        SequenceCase{"Modifier09To18",
                     {{0x09, 0, 0, 0, 0, 0, 0}, {0x18, 0, 0, 0, 0, 0, 0}},
                     {key(29, true), key(125, true), key(29, false), key(97, true)}},
        SequenceCase{"AllModifiersInTableOrder",
                     {{0xFF, 0, 0, 0, 0, 0, 0}, {0x00, 0, 0, 0, 0, 0, 0}},
                     {key(29, true), key(97, true), key(42, true), key(54, true), key(56, true),
                      key(100, true), key(125, true), key(126, true), key(29, false),
                      key(97, false), key(42, false), key(54, false), key(56, false),
                      key(100, false), key(125, false), key(126, false)}},
        SequenceCase{
            "OnlyTheNewKeyIsPressedAndOnlyTheOldReleased",
            {{0, 0x04, 0, 0, 0, 0, 0}, {0, 0x04, 0x05, 0, 0, 0, 0}, {0, 0x05, 0, 0, 0, 0, 0}},
            {key(30, true), key(48, true), key(30, false)}},
        SequenceCase{"SlotOrderDoesNotMatter",
                     {{0, 0x04, 0x05, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0x05, 0x04}},
                     {key(30, true), key(48, true)}},
        SequenceCase{"DuplicateUsageIsOneKey",
                     {{0, 0x06, 0x06, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
                     {key(46, true), key(46, false)}},
        SequenceCase{"UnmappedUsagesSendNothingNowOrLater",
                     {{0, 0x64, 0, 0, 0, 0, 0},
                      {0, 0x64, 0x32, 0xE3, 0, 0, 0},
                      {0, 0x32, 0, 0, 0, 0, 0},
                      {0, 0, 0, 0, 0, 0, 0}},
                     {}},
        SequenceCase{"ModifiersThenReleasesThenPresses",
                     {{0x01, 0x04, 0, 0, 0, 0, 0}, {0x02, 0x05, 0, 0, 0, 0, 0}},
                     {key(29, true), key(30, true), key(29, false), key(42, true), key(30, false),
                      key(48, true)}},
        SequenceCase{
            "EmptyReportReleasesEverythingHeld",
            {{0x22, 0x04, 0x2C, 0x28, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
            {key(42, true), key(54, true), key(30, true), key(28, true), key(57, true),
             key(42, false), key(54, false), key(30, false), key(28, false), key(57, false)}}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

TEST_F(InjectTest, ReleaseAllLetsGoOfButtonKeyAndModifierAndHandsOverTheRemoteDesktop) {
    mouse({0x01, 0, 0, 0, 0, 0, 0});
    keyboard({0x02, 0x04, 0, 0, 0, 0, 0});
    // A second reference, to compare with what releaseAll returns and to look at the handle after
    // `held` has let go of it.
    std::shared_ptr<RemoteDesktop> rd = held.rd;
    // Two session calls plus left button, Shift and a. Notifications are not waited for, so
    // without this a late press could arrive after clear() and show up among the releases.
    ASSERT_TRUE(fake->waitForCallCount(2 + 3, 10s));
    fake->clear();

    std::shared_ptr<RemoteDesktop> released = releaseAll(held);
    EXPECT_EQ(released, rd);
    EXPECT_EQ(held.rd, nullptr);
    // The releases are queued; the handle is still open until its new owner stops it.
    ASSERT_TRUE(fake->waitForCall(key(42, false), 10s));
    EXPECT_FALSE(RemoteDesktopAccess::closed(*rd));
    released->close();

    // Buttons go first, then keys, then modifiers, whereas a keyboard report sends modifiers
    // before keys. CreateSession and Start were cleared above.
    EXPECT_EQ(fake->callTexts(session),
              (Texts{button(272, false), key(30, false), key(42, false), "Stop"}));
    EXPECT_EQ(held.lastButtons, 0);
    EXPECT_EQ(held.lastModifiers, 0);
    EXPECT_TRUE(held.lastKeys.none());
    EXPECT_TRUE(RemoteDesktopAccess::closed(*rd));
    EXPECT_TRUE(fake->waitForOwnerGone(session, 5s)) << "the connection was left open";
}

// The count waited for is two session calls, three buttons, two modifiers (0x81 is 0x01 and 0x80)
// and three keys. Usages 0x05, 0x04, 0x29 are released in ascending order, as 30, 48, 1.
TEST_F(InjectTest, ReleaseAllReleasesEveryButtonKeyAndModifierInTableOrder) {
    mouse({0x0F, 0, 0, 0, 0, 0, 0});                 // 0x08 carries nothing
    keyboard({0x81, 0x05, 0x64, 0x04, 0x29, 0, 0});  // 0x64 has no key
    ASSERT_TRUE(fake->waitForCallCount(2 + 3 + 2 + 3, 10s));
    fake->clear();

    releaseAll(held)->close();

    EXPECT_EQ(fake->callTexts(session),
              (Texts{button(272, false), button(273, false), button(274, false), key(30, false),
                     key(48, false), key(1, false), key(29, false), key(126, false), "Stop"}));
    EXPECT_EQ(held.lastButtons, 0);
    EXPECT_TRUE(held.lastKeys.none());
}

// With a null `rd` there is nobody to send releases to, so the held state must stay as it was. The
// values are non-zero so that a reset would show.
TEST_F(InjectTest, ReleaseAllWithoutARemoteDesktopTouchesNothing) {
    HeldInput idle;
    idle.lastButtons = 0x05;
    idle.lastModifiers = 0x02;
    idle.lastKeys.set(0x04);
    EXPECT_EQ(releaseAll(idle), nullptr);
    EXPECT_EQ(idle.lastButtons, 0x05);
    EXPECT_EQ(idle.lastModifiers, 0x02);
    EXPECT_TRUE(idle.lastKeys.test(0x04));
    EXPECT_EQ(idle.lastKeys.count(), 1u);
    // Nothing reached the compositor either: only the fixture's own session exists.
    held.rd->close();
    EXPECT_EQ(fake->callTexts(session), (Texts{"CreateSession", "Start", "Stop"}));
}

}  // namespace
}  // namespace qv
