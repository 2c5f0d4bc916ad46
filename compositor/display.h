// The screen size reported to the Mac: the current mode of the primary monitor, divided by
// the scale of the logical monitor that shows it, read from the compositor's display
// configuration. The functions are stateless and block on the caller's bus connection
// (`timeoutMs` as GDBus takes it: -1 for its default); SessionScreenSize keeps the last good
// size for when the compositor does not answer.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/bus.h"
#include "base/error.h"
#include "protocol/protocol.h"

namespace qv {

// The records of org.gnome.Mutter.DisplayConfig.GetCurrentState, with the field names of
// its reply.
using VariantDict = std::map<std::string, Variant>;  // a{sv}

// (ssss): which monitor.
struct MonitorSpec {
    std::string Connector;
    std::string Vendor;
    std::string Product;
    std::string Serial;
    bool operator==(const MonitorSpec&) const = default;
};

// (siiddada{sv}): one mode; "is-current" true in Props marks the mode in use.
struct MonitorMode {
    std::string ID;
    int32_t Width = 0;
    int32_t Height = 0;
    double RefreshRate = 0;
    double PrefScale = 0;
    std::vector<double> Scales;
    VariantDict Props;
};

// ((ssss)a(siiddada{sv})a{sv})
struct PhysicalMonitor {
    MonitorSpec Spec;
    std::vector<MonitorMode> Modes;
    VariantDict Props;
};

// (iiduba(ssss)a{sv}): Monitors are the monitors that show it.
struct LogicalMonitor {
    int32_t X = 0;
    int32_t Y = 0;
    double Scale = 0;
    uint32_t Transform = 0;
    bool Primary = false;
    std::vector<MonitorSpec> Monitors;
    VariantDict Props;
};

struct DisplayState {
    uint32_t serial = 0;
    std::vector<PhysicalMonitor> monitors;
    std::vector<LogicalMonitor> logicalMonitors;
    VariantDict properties;
};

// The reply type of GetCurrentState: (serial, monitors, logical monitors, properties).
inline constexpr const char* kDisplayStateType =
    "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})";

// Decodes a GetCurrentState reply; anything but exactly the four values of
// kDisplayStateType is an error.
Result<DisplayState> decodeDisplayState(GVariant* reply);

// The connector of the primary monitor: the first monitor of the first primary logical
// monitor that has one, else the first physical monitor's, else "".
std::string primaryMonitorConnector(const DisplayState& state);

// The current mode of the monitor on `connector` divided by its logical monitor's scale,
// each side truncated toward zero; 0 × 0 when no logical monitor shows it first or it has
// no current mode.
ScreenSize monitorSize(const DisplayState& state, const std::string& connector);

// Calls GetCurrentState. A failed call or an undecodable reply is returned unchanged.
Result<DisplayState> currentDisplayState(BusConnection& bus, int timeoutMs = -1);

// primaryMonitorConnector of a fresh display state.
Result<std::string> currentPrimaryMonitorConnector(BusConnection& bus, int timeoutMs = -1);

// monitorSize of a fresh display state (a call of its own).
Result<ScreenSize> monitorSizeForConnector(BusConnection& bus, const std::string& connector,
                                           int timeoutMs = -1);

// On an error the size is 0 × 0. A configuration without a primary monitor or a current
// mode gives 0 × 0 without an error. `timeoutMs` bounds both calls together.
Result<ScreenSize> currentScreenSize(BusConnection& bus, int timeoutMs = -1);

// The size for each new session's Mac, read when the session starts: resolution, scale and
// monitors change under a running agent. A read that fails, gives no size, or is not
// answered within `timeout` yields the last good size instead ("currentScreenSize failed
// (…), keeping W×H"); a size that differs from the last one is logged ("screen size: W×H").
// Any thread; reads may overlap.
class SessionScreenSize {
  public:
    SessionScreenSize(BusConnection& bus, ScreenSize lastGood,
                      std::chrono::milliseconds timeout = std::chrono::seconds(2));
    ScreenSize read();

  private:
    BusConnection& bus_;
    const std::chrono::milliseconds timeout_;
    std::mutex mu_;
    ScreenSize lastGood_;  // under mu_
};

}  // namespace qv
