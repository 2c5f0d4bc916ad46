#include "compositor/display.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"

namespace qv {

namespace {

constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kDisplayConfigInterface = "org.gnome.Mutter.DisplayConfig";

// Small owned-iterator helpers: every child GVariant is owned by a Variant.
Variant child(GVariant* container, gsize index) {
    return Variant(g_variant_get_child_value(container, index));
}

std::string stringOf(GVariant* v) {
    return g_variant_get_string(v, nullptr);
}

VariantDict decodeDict(GVariant* dict) {
    VariantDict result;
    const gsize n = g_variant_n_children(dict);
    for (gsize i = 0; i < n; ++i) {
        Variant entry = child(dict, i);
        Variant key = child(entry.get(), 0);
        Variant boxed = child(entry.get(), 1);
        result.insert_or_assign(stringOf(key.get()), Variant(g_variant_get_variant(boxed.get())));
    }
    return result;
}

MonitorSpec decodeMonitorSpec(GVariant* monitorSpec) {
    MonitorSpec result;
    result.Connector = stringOf(child(monitorSpec, 0).get());
    result.Vendor = stringOf(child(monitorSpec, 1).get());
    result.Product = stringOf(child(monitorSpec, 2).get());
    result.Serial = stringOf(child(monitorSpec, 3).get());
    return result;
}

MonitorMode decodeMode(GVariant* mode) {
    MonitorMode result;
    result.ID = stringOf(child(mode, 0).get());
    result.Width = g_variant_get_int32(child(mode, 1).get());
    result.Height = g_variant_get_int32(child(mode, 2).get());
    result.RefreshRate = g_variant_get_double(child(mode, 3).get());
    result.PrefScale = g_variant_get_double(child(mode, 4).get());
    Variant scales = child(mode, 5);
    gsize count = 0;
    const auto* values =
        static_cast<const double*>(g_variant_get_fixed_array(scales.get(), &count, sizeof(double)));
    result.Scales.assign(values, values + count);
    result.Props = decodeDict(child(mode, 6).get());
    return result;
}

PhysicalMonitor decodeMonitor(GVariant* monitor) {
    PhysicalMonitor result;
    result.Spec = decodeMonitorSpec(child(monitor, 0).get());
    Variant modes = child(monitor, 1);
    const gsize n = g_variant_n_children(modes.get());
    for (gsize i = 0; i < n; ++i)
        result.Modes.push_back(decodeMode(child(modes.get(), i).get()));
    result.Props = decodeDict(child(monitor, 2).get());
    return result;
}

LogicalMonitor decodeLogicalMonitor(GVariant* logical) {
    LogicalMonitor result;
    result.X = g_variant_get_int32(child(logical, 0).get());
    result.Y = g_variant_get_int32(child(logical, 1).get());
    result.Scale = g_variant_get_double(child(logical, 2).get());
    result.Transform = g_variant_get_uint32(child(logical, 3).get());
    result.Primary = g_variant_get_boolean(child(logical, 4).get());
    Variant specs = child(logical, 5);
    const gsize n = g_variant_n_children(specs.get());
    for (gsize i = 0; i < n; ++i)
        result.Monitors.push_back(decodeMonitorSpec(child(specs.get(), i).get()));
    result.Props = decodeDict(child(logical, 6).get());
    return result;
}

bool isCurrent(const MonitorMode& mode) {
    auto it = mode.Props.find("is-current");
    if (it == mode.Props.end())
        return false;
    GVariant* value = it->second.get();
    // Anything but a boolean true, whatever its type, does not mark the mode in use.
    return g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
}

// One side of a mode in logical pixels, truncated toward zero. The rotation (Transform) is
// not applied. A scale that gives no finite size in int range (0, NaN) gives 0, which the
// caller treats as unknown, instead of an undefined conversion.
int scaledSide(int32_t side, double scale) {
    const double value = std::trunc(static_cast<double>(side) / scale);
    if (!std::isfinite(value) || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max()) {
        return 0;
    }
    return static_cast<int>(value);
}

}  // namespace

Result<DisplayState> decodeDisplayState(GVariant* reply) {
    if (reply == nullptr)
        return Error("display state: empty reply");
    // One type check covers every field below, so the decoders need not check each child.
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE(kDisplayStateType))) {
        return Error(std::string("display state: reply has type ") +
                     g_variant_get_type_string(reply) + ", want " + kDisplayStateType);
    }
    DisplayState state;
    state.serial = g_variant_get_uint32(child(reply, 0).get());
    Variant monitors = child(reply, 1);
    gsize n = g_variant_n_children(monitors.get());
    for (gsize i = 0; i < n; ++i) {
        state.monitors.push_back(decodeMonitor(child(monitors.get(), i).get()));
    }
    Variant logical = child(reply, 2);
    n = g_variant_n_children(logical.get());
    for (gsize i = 0; i < n; ++i) {
        state.logicalMonitors.push_back(decodeLogicalMonitor(child(logical.get(), i).get()));
    }
    state.properties = decodeDict(child(reply, 3).get());
    return state;
}

std::string primaryMonitorConnector(const DisplayState& state) {
    for (const LogicalMonitor& logical : state.logicalMonitors) {
        if (logical.Primary && !logical.Monitors.empty())
            return logical.Monitors.front().Connector;
    }
    if (!state.monitors.empty())
        return state.monitors.front().Spec.Connector;
    return "";
}

ScreenSize monitorSize(const DisplayState& state, const std::string& connector) {
    for (const LogicalMonitor& logical : state.logicalMonitors) {
        // Of a mirrored logical monitor only the first monitor counts.
        if (logical.Monitors.empty() || logical.Monitors.front().Connector != connector)
            continue;
        const MonitorSpec& first = logical.Monitors.front();
        for (const PhysicalMonitor& monitor : state.monitors) {
            if (!(monitor.Spec == first))
                continue;
            for (const MonitorMode& mode : monitor.Modes) {
                if (!isCurrent(mode))
                    continue;
                return ScreenSize{scaledSide(mode.Width, logical.Scale),
                                  scaledSide(mode.Height, logical.Scale)};
            }
        }
    }
    return ScreenSize{};
}

Result<DisplayState> currentDisplayState(BusConnection& bus, int timeoutMs) {
    // No reply type given to the call: a reply of another shape is the decoder's error.
    auto reply =
        bus.call(BusObject{kDisplayConfigName, kDisplayConfigPath, kDisplayConfigInterface},
                 "GetCurrentState", nullptr, nullptr, timeoutMs);
    if (!reply)
        return reply.error();
    return decodeDisplayState(reply->get());
}

Result<std::string> currentPrimaryMonitorConnector(BusConnection& bus, int timeoutMs) {
    auto state = currentDisplayState(bus, timeoutMs);
    if (!state)
        return state.error();
    return primaryMonitorConnector(*state);
}

Result<ScreenSize> monitorSizeForConnector(BusConnection& bus, const std::string& connector,
                                           int timeoutMs) {
    auto state = currentDisplayState(bus, timeoutMs);
    if (!state)
        return state.error();
    return monitorSize(*state, connector);
}

Result<ScreenSize> currentScreenSize(BusConnection& bus, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto connector = currentPrimaryMonitorConnector(bus, timeoutMs);
    if (!connector)
        return connector.error();
    if (connector->empty())
        return ScreenSize{};
    int left = timeoutMs;
    if (timeoutMs >= 0) {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        left = std::max(1, timeoutMs - static_cast<int>(spent.count()));
    }
    return monitorSizeForConnector(bus, *connector, left);
}

SessionScreenSize::SessionScreenSize(BusConnection& bus, ScreenSize lastGood,
                                     std::chrono::milliseconds timeout)
    : bus_(bus), timeout_(timeout), lastGood_(lastGood) {}

ScreenSize SessionScreenSize::read() {
    auto measured = currentScreenSize(bus_, static_cast<int>(timeout_.count()));
    std::lock_guard lock(mu_);
    if (!measured || measured->width < 1 || measured->height < 1) {
        log("currentScreenSize failed (", errorText(measured), "), keeping ", lastGood_.width, "x",
            lastGood_.height);
        return lastGood_;
    }
    if (measured->width != lastGood_.width || measured->height != lastGood_.height)
        log("screen size: ", measured->width, "x", measured->height);
    lastGood_ = *measured;
    return lastGood_;
}

}  // namespace qv
