// The display state reply decoded, and the primary connector and screen size found in it,
// over a table of hand-built replies.
#include <gtest/gtest.h>

#include "compositor/display.h"
#include "tests/support/fake_compositor.h"

namespace qv {
namespace {

using test::parseVariant;

// Builders of GLib's text form of the reply's parts, to keep the table readable.
std::string spec(const std::string& connector, const std::string& serial = "0x01") {
    return "('" + connector + "', 'Vendor', 'Product', '" + serial + "')";
}

std::string mode(int width, int height, const std::string& current = "<true>") {
    std::string props = current.empty() ? "@a{sv} {}" : "{'is-current': " + current + "}";
    return "('" + std::to_string(width) + "x" + std::to_string(height) + "@60', " +
           std::to_string(width) + ", " + std::to_string(height) + ", 60.0, 1.0, [1.0, 2.0], " +
           props + ")";
}

std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i)
        text += (i ? ", " : "") + parts[i];
    return text;
}

std::string physical(const std::string& spec, const std::vector<std::string>& modes) {
    return "(" + spec + ", [" + join(modes) + "], @a{sv} {})";
}

std::string logical(double scale, bool primary, const std::vector<std::string>& specs) {
    return "(0, 0, " + std::to_string(scale) + ", uint32 0, " + (primary ? "true" : "false") +
           ", @a(ssss) [" + join(specs) + "], @a{sv} {})";
}

std::string state(const std::vector<std::string>& monitors,
                  const std::vector<std::string>& logicals) {
    return "(uint32 7, @a((ssss)a(siiddada{sv})a{sv}) [" + join(monitors) +
           "], @a(iiduba(ssss)a{sv}) [" + join(logicals) + "], @a{sv} {})";
}

struct Case {
    const char* name;
    std::string reply;
    std::string connector;
    int width;
    int height;
};

// Test names carry the case; its bytes say nothing.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class DisplayStateTable : public testing::TestWithParam<Case> {};

TEST_P(DisplayStateTable, FindsThePrimaryConnectorAndItsScaledSize) {
    const Case& c = GetParam();
    Variant reply = parseVariant(c.reply);
    auto decoded = decodeDisplayState(reply.get());
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(primaryMonitorConnector(*decoded), c.connector);
    ScreenSize size = monitorSize(*decoded, primaryMonitorConnector(*decoded));
    EXPECT_EQ(size.width, c.width);
    EXPECT_EQ(size.height, c.height);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DisplayStateTable,
    testing::Values(
        Case{"OnePrimaryAtScale2",
             state({physical(spec("eDP-1"), {mode(2880, 1800)})},
                   {logical(2.0, true, {spec("eDP-1")})}),
             "eDP-1", 1440, 900},
        Case{"Scale125TruncatesTowardZero",
             state({physical(spec("eDP-1"), {mode(1366, 768)})},
                   {logical(1.25, true, {spec("eDP-1")})}),
             "eDP-1", 1092, 614},
        Case{"Scale125Exact",
             state({physical(spec("DP-1"), {mode(1920, 1080)})},
                   {logical(1.25, true, {spec("DP-1")})}),
             "DP-1", 1536, 864},
        Case{"SecondLogicalMonitorIsPrimary",
             state({physical(spec("DP-1"), {mode(1920, 1080)}),
                    physical(spec("HDMI-1", "0x02"), {mode(2560, 1600)})},
                   {logical(1.0, false, {spec("DP-1")}),
                    logical(2.0, true, {spec("HDMI-1", "0x02")})}),
             "HDMI-1", 1280, 800},
        Case{"MirroredOnlyTheFirstMonitorCounts",
             state({physical(spec("HDMI-1", "0x02"), {mode(1280, 1024)}),
                    physical(spec("DP-1"), {mode(1920, 1080)})},
                   {logical(1.0, true, {spec("DP-1"), spec("HDMI-1", "0x02")})}),
             "DP-1", 1920, 1080},
        Case{"NoPrimaryTakesTheFirstMonitor",
             state({physical(spec("HDMI-1", "0x02"), {mode(1280, 720)}),
                    physical(spec("DP-1"), {mode(1920, 1080)})},
                   {logical(1.0, false, {spec("DP-1")}),
                    logical(1.0, false, {spec("HDMI-1", "0x02")})}),
             "HDMI-1", 1280, 720},
        Case{"NoPrimaryAndTheFirstMonitorLeadsNoLogicalMonitor",
             state({physical(spec("HDMI-1", "0x02"), {mode(1280, 720)}),
                    physical(spec("DP-1"), {mode(1920, 1080)})},
                   {logical(1.0, false, {spec("DP-1"), spec("HDMI-1", "0x02")})}),
             "HDMI-1", 0, 0},
        Case{"PrimaryWithoutMonitorsIsPassedOver",
             state({physical(spec("DP-1"), {mode(1920, 1080)}),
                    physical(spec("HDMI-1", "0x02"), {mode(1024, 768)})},
                   {logical(1.0, true, {}), logical(1.0, true, {spec("HDMI-1", "0x02")})}),
             "HDMI-1", 1024, 768},
        Case{"NoCurrentMode",
             state({physical(spec("DP-1"), {mode(1920, 1080, ""), mode(1280, 720, "<false>")})},
                   {logical(1.0, true, {spec("DP-1")})}),
             "DP-1", 0, 0},
        Case{"FirstCurrentModeWins",
             state({physical(spec("DP-1"),
                             {mode(800, 600, "<false>"), mode(1920, 1080), mode(1280, 720)})},
                   {logical(1.0, true, {spec("DP-1")})}),
             "DP-1", 1920, 1080},
        Case{"IsCurrentThatIsNotABooleanDoesNotCount",
             state({physical(spec("DP-1"), {mode(3840, 2160, "<'true'>"), mode(2560, 1440, "<1>"),
                                            mode(1920, 1080)})},
                   {logical(1.0, true, {spec("DP-1")})}),
             "DP-1", 1920, 1080},
        Case{"TheMonitorMustMatchInAllFourStrings",
             state({physical(spec("DP-1", "0x99"), {mode(1920, 1080)})},
                   {logical(1.0, true, {spec("DP-1", "0x01")})}),
             "DP-1", 0, 0},
        Case{"ConnectorsCompareExactly",
             state({physical(spec("dp-1"), {mode(1920, 1080)})},
                   {logical(1.0, false, {spec("DP-1")})}),
             "dp-1", 0, 0},
        Case{"EmptyState", state({}, {}), "", 0, 0}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(DisplayStateDecoding, RepliesOfAnyOtherShapeAreErrors) {
    const std::string good =
        state({physical(spec("DP-1"), {mode(1920, 1080)})}, {logical(1.0, true, {spec("DP-1")})});
    ASSERT_TRUE(decodeDisplayState(parseVariant(good).get()).ok());
    const std::string bad[] = {
        "(uint32 1,)",                                                              // one value
        "(uint32 1, @a((ssss)a(siiddada{sv})a{sv}) [], @a(iiduba(ssss)a{sv}) [])",  // three
        "(uint32 1, @a((ssss)a(siiddada{sv})a{sv}) [], @a(iiduba(ssss)a{sv}) [], @a{sv} {}, 5)",
        // The scale as an integer.
        "(uint32 1, @a((ssss)a(siiddada{sv})a{sv}) [], @a(iiiuba(ssss)a{sv}) [], @a{sv} {})",
        // The serial as a signed integer.
        "(1, @a((ssss)a(siiddada{sv})a{sv}) [], @a(iiduba(ssss)a{sv}) [], @a{sv} {})",
        "'not a tuple'",
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        auto decoded = decodeDisplayState(parseVariant(text).get());
        ASSERT_FALSE(decoded.ok());
        EXPECT_NE(decoded.error().message().find(kDisplayStateType), std::string::npos)
            << decoded.error();
    }
}

TEST(DisplayStateDecoding, EveryFieldIsDecodedInPlace) {
    Variant reply = parseVariant(
        "(uint32 42,"
        " [(('DP-1', 'Dell', 'U2720Q', 'ABC'),"
        "   [('3840x2160@59.997', 3840, 2160, 59.997, 1.5, [1.0, 1.5, 2.0],"
        "     {'is-current': <true>, 'is-preferred': <true>})],"
        "   {'display-name': <'Dell 27'>})],"
        " [(-1920, 40, 1.5, uint32 1, true, [('DP-1', 'Dell', 'U2720Q', 'ABC')],"
        "   {'presentation': <false>})],"
        " {'layout-mode': <uint32 2>})");
    auto decoded = decodeDisplayState(reply.get());
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    const DisplayState& s = *decoded;
    EXPECT_EQ(s.serial, 42u);
    ASSERT_EQ(s.monitors.size(), 1u);
    const PhysicalMonitor& m = s.monitors[0];
    EXPECT_EQ(m.Spec, (MonitorSpec{"DP-1", "Dell", "U2720Q", "ABC"}));
    ASSERT_EQ(m.Modes.size(), 1u);
    EXPECT_EQ(m.Modes[0].ID, "3840x2160@59.997");
    EXPECT_EQ(m.Modes[0].Width, 3840);
    EXPECT_EQ(m.Modes[0].Height, 2160);
    EXPECT_DOUBLE_EQ(m.Modes[0].RefreshRate, 59.997);
    EXPECT_DOUBLE_EQ(m.Modes[0].PrefScale, 1.5);
    EXPECT_EQ(m.Modes[0].Scales, (std::vector<double>{1.0, 1.5, 2.0}));
    EXPECT_EQ(m.Modes[0].Props.size(), 2u);
    ASSERT_EQ(m.Props.count("display-name"), 1u);
    EXPECT_STREQ(g_variant_get_string(m.Props.at("display-name").get(), nullptr), "Dell 27");
    ASSERT_EQ(s.logicalMonitors.size(), 1u);
    const LogicalMonitor& l = s.logicalMonitors[0];
    EXPECT_EQ(l.X, -1920);
    EXPECT_EQ(l.Y, 40);
    EXPECT_DOUBLE_EQ(l.Scale, 1.5);
    EXPECT_EQ(l.Transform, 1u);
    EXPECT_TRUE(l.Primary);
    EXPECT_EQ(l.Monitors, (std::vector<MonitorSpec>{m.Spec}));
    ASSERT_EQ(l.Props.count("presentation"), 1u);
    ASSERT_EQ(s.properties.count("layout-mode"), 1u);
    EXPECT_EQ(g_variant_get_uint32(s.properties.at("layout-mode").get()), 2u);
    // A quarter turn is not applied: the mode's width stays the width.
    EXPECT_EQ(monitorSize(s, "DP-1").width, 2560);
    EXPECT_EQ(monitorSize(s, "DP-1").height, 1440);
}

TEST(DisplayStateDecoding, AScaleThatGivesNoSizeGivesZero) {
    for (const char* scale : {"0.0", "nan"}) {
        SCOPED_TRACE(scale);
        std::string text = state({physical(spec("DP-1"), {mode(1920, 1080)})},
                                 {"(0, 0, " + std::string(scale) + ", uint32 0, true, [" +
                                  spec("DP-1") + "], @a{sv} {})"});
        auto decoded = decodeDisplayState(parseVariant(text).get());
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        ScreenSize size = monitorSize(*decoded, "DP-1");
        EXPECT_EQ(size.width, 0);
        EXPECT_EQ(size.height, 0);
    }
}

}  // namespace
}  // namespace qv
