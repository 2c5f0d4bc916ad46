// The tray of the real agent binary in the panel of a real GNOME Shell (headless, with
// Debian's application-indicator extension), as users see it: the shell's own watcher takes
// the indicator, its panel shows it, the menu the panel built from the agent's follows the
// Mac, and a click in that menu reaches the agent. The shell is looked into through its
// unsafe-mode Eval; the menu is also read over com.canonical.dbusmenu, as the panel reads it;
// the clicks are real pointer events in the shell, from a Mac's pointer that the agent drives.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/agent_fixture.h"
#include "tests/support/bus_names.h"
#include "tests/support/gnome_shell.h"
#include "tests/support/messages.h"
#include "tests/tray/tray_menu_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWaiting = "Waiting for your Mac\u2026";

// The process behind a connection on the bus; nullopt when the bus does not tell.
std::optional<pid_t> connectionPid(BusConnection& bus, const std::string& name) {
    auto reply = bus.call({kBusDaemonName, kBusDaemonPath, kBusDaemonInterface},
                          "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    if (!reply)
        return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply->get(), "(u)", &pid);
    return static_cast<pid_t>(pid);
}

// Whether a connection of process `pid` is on the bus `observer` is on.
bool processOnBus(BusConnection& observer, pid_t pid) {
    const auto names = test::connectionsOnBus(observer);
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return connectionPid(observer, name) == pid;
    });
}

// An item by the name the panel knows it by, "<unique name>@<object path>", and its address.
struct RegisteredItem {
    std::string id;
    test::StatusNotifierItemAddress address;
};

// Whether connection `name` serves a status-notifier item at `path`.
bool servesItem(BusConnection& bus, const std::string& name, const std::string& path) {
    return bus
        .call({name, path, "org.freedesktop.DBus.Properties"}, "Get",
              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), "(v)")
        .ok();
}

// The connections of process `pid` on the bus.
std::vector<std::string> connectionsOf(BusConnection& bus, pid_t pid) {
    std::vector<std::string> names = test::connectionsOnBus(bus);
    std::erase_if(names, [&](const std::string& name) { return connectionPid(bus, name) != pid; });
    return names;
}

// The item paths that connection `name` serves under the indicator library's folder.
std::vector<std::string> itemPathsOf(BusConnection& bus, const std::string& name) {
    const std::string folder = "/org/ayatana/NotificationItem";
    std::vector<std::string> paths;
    auto reply = bus.call({name, folder, "org.freedesktop.DBus.Introspectable"}, "Introspect",
                          nullptr, "(s)");
    if (!reply)
        return paths;
    const char* xml = nullptr;
    g_variant_get(reply->get(), "(&s)", &xml);
    const std::string text = xml;
    static const std::regex node(R"re(<node name="([^"]+)"\s*/?>)re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), node);
         it != std::sregex_iterator(); ++it) {
        paths.push_back(folder + "/" + (*it)[1].str());
    }
    return paths;
}

// What the shell's watcher lists in RegisteredStatusNotifierItems; an error when it cannot.
Result<std::vector<std::string>> watcherItems(BusConnection& bus) {
    auto reply = bus.call(
        {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
         "org.freedesktop.DBus.Properties"},
        "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
        "(v)");
    if (!reply)
        return reply.error();
    Variant boxed(g_variant_get_child_value(reply->get(), 0));
    Variant items(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(items.get(), G_VARIANT_TYPE_STRING_ARRAY))
        return Error(std::string("not a list of strings: ") +
                     g_variant_get_type_string(items.get()));
    std::vector<std::string> listed;
    const size_t n = g_variant_n_children(items.get());
    for (size_t i = 0; i < n; ++i) {
        const char* text = nullptr;
        g_variant_get_child(items.get(), i, "&s", &text);
        listed.emplace_back(text);
    }
    return listed;
}

// The item that process `pid` registered with the shell's watcher; nullopt until it has. The
// watcher lists an item as what it registered with: release 59 of the extension as
// "<unique name>@<object path>", 66 as the object path an indicator sent (whose registering
// connection is the one that serves it). 66 also takes items it finds by a scan of the bus,
// with no name to list; while it holds one, the list cannot be read at all (its Get fails), and
// then the item is the one the agent's connection serves, which the panel, looked at next,
// must show.
std::optional<RegisteredItem> registeredItemOf(BusConnection& bus, pid_t pid) {
    auto listed = watcherItems(bus);
    const std::vector<std::string> connections = connectionsOf(bus, pid);
    auto itemAt = [&](const std::string& path) -> std::optional<RegisteredItem> {
        for (const std::string& name : connections) {
            if (servesItem(bus, name, path))
                return RegisteredItem{name + "@" + path, {name, path}};
        }
        return std::nullopt;
    };
    if (!listed) {
        for (const std::string& name : connections) {
            for (const std::string& path : itemPathsOf(bus, name)) {
                if (servesItem(bus, name, path))
                    return RegisteredItem{name + "@" + path, {name, path}};
            }
        }
        return std::nullopt;
    }
    for (const std::string& id : *listed) {
        const size_t at = id.find('@');
        if (at != std::string::npos && at > 0) {
            const std::string name = id.substr(0, at);
            if (std::find(connections.begin(), connections.end(), name) != connections.end())
                return RegisteredItem{id, {name, id.substr(at + 1)}};
        } else if (id.starts_with('/')) {
            if (auto item = itemAt(id))
                return item;
        }
    }
    return std::nullopt;
}

// The shell's panel button for an item, as the user's eye meets it.
struct PanelButton {
    bool visible = false;             // the button and the panel box that holds it
    bool mapped = false;              // both on the stage, with every parent shown
    std::vector<std::string> labels;  // the menu the panel built, top to bottom
};

// The shell's expression for the panel button of the item registered as `id`.
std::string buttonExpression(const std::string& id) {
    return "Main.panel.statusArea[" + nlohmann::json("appindicator-" + id).dump() + "]";
}

// The panel button of the item registered as `id`; nullopt when the panel has none.
Result<std::optional<PanelButton>> panelButton(test::GnomeShell& shell, const std::string& id) {
    auto answer = shell.eval(R"((() => {
        const button = )" + buttonExpression(id) +
                             R"(;
        if (!button)
            return null;
        return {
            visible: button.visible && button.container.visible,
            mapped: button.mapped && button.container.mapped,
            labels: button.menu._getMenuItems().map(item => item.label?.text ?? ''),
        };
    })())");
    if (!answer)
        return answer.error();
    auto value = nlohmann::json::parse(*answer, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return Error("not JSON: " + *answer);
    if (value.is_null())
        return std::optional<PanelButton>{};
    PanelButton button;
    button.visible = value.value("visible", false);
    button.mapped = value.value("mapped", false);
    for (const auto& label : value.value("labels", nlohmann::json::array()))
        button.labels.push_back(label.is_string() ? label.get<std::string>() : "");
    return std::optional<PanelButton>(button);
}

std::string describe(const Result<std::optional<PanelButton>>& button) {
    if (!button)
        return button.error().message();
    const std::optional<PanelButton>& shown = button.value();
    if (!shown)
        return "no panel button";
    std::string text = std::string("visible ") + (shown->visible ? "yes" : "no") + ", mapped " +
                       (shown->mapped ? "yes" : "no") + ", menu:";
    for (const std::string& label : shown->labels)
        text += " [" + label + "]";
    return text;
}

// Opens or closes the panel's menu of the item registered as `id`, at once (no animation).
void setMenuOpen(test::GnomeShell& shell, const std::string& id, bool open) {
    (void)shell.eval("(() => { const menu = " + buttonExpression(id) +
                     "?.menu; if (menu && menu.isOpen !== " + (open ? "true" : "false") +
                     ") menu." + (open ? "open" : "close") + "(false); })()");
}

// Waits until the panel shows the item's button, visible, with `status` as the first line
// of a menu that has the agent's four entries, as the user sees it: in the open menu. (Later
// releases of the extension, Shell 48's among them, bring a closed menu up to date only when
// it opens.) The menu is closed again afterwards.
bool waitForShownStatus(test::GnomeShell& shell, const std::string& id, const std::string& status,
                        Result<std::optional<PanelButton>>& last) {
    const bool shown = test::waitFor(
        [&] {
            last = panelButton(shell, id);
            if (last && *last)
                setMenuOpen(shell, id, true);
            // All four of the agent's entries: the shell builds its menu from the bus one
            // entry after another, and a read may come half-way (seen on Shell 48).
            return last && *last && (*last)->visible && (*last)->mapped &&
                   (*last)->labels.size() >= 4 && (*last)->labels.front() == status;
        },
        30s);
    setMenuOpen(shell, id, false);
    return shown;
}

// What the shell makes of `script`, for failure messages.
std::string evalText(test::GnomeShell& shell, const std::string& script) {
    auto answer = shell.eval(script);
    return answer ? *answer : answer.error().message();
}

// A point on the shell's screen, in pixels.
struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

// The point an expression gives as [x, y, ...]; nullopt when it gives none.
std::optional<Point> pointOf(test::GnomeShell& shell, const std::string& expression) {
    auto answer = shell.eval(expression);
    if (!answer)
        return std::nullopt;
    auto value = nlohmann::json::parse(*answer, nullptr, /*allow_exceptions=*/false);
    if (!value.is_array() || value.size() < 2 || !value[0].is_number() || !value[1].is_number())
        return std::nullopt;
    return Point{value[0].get<int>(), value[1].get<int>()};
}

// The centre of the actor an expression gives, once it is on the stage; nullopt until then.
std::optional<Point> centreOf(test::GnomeShell& shell, const std::string& actor) {
    return pointOf(shell, "(() => { const actor = " + actor + R"(;
        if (!actor?.mapped)
            return null;
        const [x, y] = actor.get_transformed_position();
        const [width, height] = actor.get_transformed_size();
        return [Math.round(x + width / 2), Math.round(y + height / 2)];
    })())");
}

// Moves the pointer that the Mac drives through the agent to `target` in the shell. A Mac
// sends relative motion only, so it moves by what is left until the shell's pointer is there
// (the first motion may only bring the pointer into being).
bool movePointer(test::GnomeShell& shell, test::MacClient& mac, Point target) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto at = pointOf(shell, "global.get_pointer()");
        if (!at)
            return false;
        if (*at == target)
            return true;
        if (!mac.send(test::mouseMessage(0, target.x - at->x, target.y - at->y)).ok())
            return false;
        test::waitFor([&] { return pointOf(shell, "global.get_pointer()") == target; }, 5s);
    }
    return false;
}

// Puts the Mac's pointer on the actor an expression gives, until the shell itself says that
// the pointer is over it (its hover): where an opening menu's items are may still change
// while they are on the stage. Every other attempt lands two pixels to the right, so that the
// pointer crosses into an actor that was put under it.
bool pointAt(test::GnomeShell& shell, test::MacClient& mac, const std::string& actor) {
    int attempt = 0;
    return test::waitFor(
        [&] {
            auto centre = centreOf(shell, actor);
            if (!centre)
                return false;
            centre->x += attempt++ % 2 ? 2 : 0;
            if (!movePointer(shell, mac, *centre))
                return false;
            return test::waitFor([&] { return evalText(shell, actor + ".hover") == "true"; }, 2s);
        },
        30s);
}

// Presses the left button of the Mac's pointer, waits until the shell shows the actor an
// expression gives as pressed (its "active" style), and releases the button, as a hand does:
// a release that comes at once after the press was now and then lost on its way to the menu
// item. Whether the click counted is for the caller to see in what it does.
bool clickOn(test::GnomeShell& shell, test::MacClient& mac, const std::string& actor) {
    if (!mac.send(test::mouseMessage(1)).ok())
        return false;
    test::waitFor(
        [&] { return evalText(shell, actor + ".has_style_pseudo_class('active')") == "true"; },
        10s);
    return mac.send(test::mouseMessage(0)).ok();
}

TEST(ShellTray, TheAgentsIndicatorIsInThePanelAndItsMenuFollowsTheMacAndQuitsTheAgent) {
    test::TempHome home;
    test::writePairing(home.configDir());
    test::GnomeShell shell(home.path(), {.extensions = {test::kAppIndicatorExtension}});
    auto opened = BusConnection::open(BusType::Session);
    ASSERT_TRUE(opened.ok()) << opened.error();
    BusConnection& bus = **opened;
    auto system = BusConnection::open(BusType::System);
    ASSERT_TRUE(system.ok()) << system.error();
    // The shell took the private system bus, not the machine's.
    EXPECT_TRUE(processOnBus(**system, shell.pid())) << shell.log();

    // The extension runs, and the status-notifier watcher on the bus is the shell's.
    ASSERT_TRUE(
        test::waitFor([&] { return shell.extensionState(test::kAppIndicatorExtension) == 1; }, 30s))
        << shell.log();
    ASSERT_TRUE(test::waitFor(
        [&] {
            auto owner = bus.nameOwner("org.kde.StatusNotifierWatcher");
            return owner && connectionPid(bus, *owner) == shell.pid();
        },
        30s))
        << shell.log();

    // The agent as a Wayland client of the shell, with no X display to fall back on.
    std::vector<std::string> environment = shell.clientEnvironment();
    environment.push_back("DISPLAY=");
    test::RunningAgent agent(home.path(), {}, environment);
    ASSERT_TRUE(agent.waitUntilListening(30s)) << agent.log();

    std::optional<RegisteredItem> item;
    ASSERT_TRUE(test::waitFor(
        [&] {
            item = registeredItemOf(bus, agent.pid());
            return item.has_value();
        },
        30s))
        << agent.log() << shell.log();

    Result<std::optional<PanelButton>> shown = std::optional<PanelButton>{};
    ASSERT_TRUE(waitForShownStatus(shell, item->id, kWaiting, shown)) << describe(shown) << "\n"
                                                                      << shell.log();
    // The panel's menu begins with the agent's entries (later releases of the extension add
    // items of their own below them when the menu opens).
    const std::vector<std::string> agentLabels{kWaiting, "", "Forget Paired Macs", "Quit Quorvane"};
    const std::vector<std::string>& panelLabels = (*shown)->labels;
    ASSERT_GE(panelLabels.size(), agentLabels.size()) << describe(shown);
    EXPECT_EQ(
        std::vector<std::string>(panelLabels.begin(), panelLabels.begin() + agentLabels.size()),
        agentLabels)
        << describe(shown);

    // The menu answers over the bus as the panel reads it.
    auto connected = test::TrayMenuClient::connect(item->address);
    ASSERT_TRUE(connected.ok()) << connected.error();
    auto& menu = **connected;
    auto entries = menu.entries();
    ASSERT_TRUE(entries.ok()) << entries.error();
    std::vector<std::string> labels;
    for (const test::MenuEntry& entry : *entries)
        labels.push_back(entry.label);
    EXPECT_EQ(labels, agentLabels);

    // A Mac in session: the agent controls this shell's screen, and the panel's menu shows the
    // Mac until it leaves.
    {
        auto session = test::startMacSession("127.0.0.1");
        ASSERT_TRUE(session.ok()) << session.error() << "\n" << agent.log();
        EXPECT_EQ(session->screenSize.width, 1920);
        EXPECT_EQ(session->screenSize.height, 1080);
        const std::string status = "Connected: " + session->mac->localAddress();
        EXPECT_TRUE(waitForShownStatus(shell, item->id, status, shown)) << describe(shown);
        EXPECT_EQ(menu.labelAt(0), status);
    }
    EXPECT_TRUE(waitForShownStatus(shell, item->id, kWaiting, shown)) << describe(shown);

    // A Mac in session again: its pointer, which the agent drives in this shell, opens the
    // panel's menu and clicks Quit in it, as the PC's user would with the mouse. The agent
    // ends with status 0 and its button leaves the panel.
    auto session = test::startMacSession("127.0.0.1");
    ASSERT_TRUE(session.ok()) << session.error() << "\n" << agent.log();
    const std::string button = buttonExpression(item->id);
    ASSERT_TRUE(pointAt(shell, *session->mac, button)) << evalText(shell, "global.get_pointer()");
    ASSERT_TRUE(session->mac->send(test::mouseMessage(1)).ok());
    ASSERT_TRUE(session->mac->send(test::mouseMessage(0)).ok());
    const std::string quitItem =
        button + ".menu._getMenuItems().find(item => item.label?.text === 'Quit Quorvane')";
    ASSERT_TRUE(pointAt(shell, *session->mac, quitItem))
        << "menu open: " << evalText(shell, button + ".menu.isOpen")
        << ", pointer: " << evalText(shell, "global.get_pointer()");
    ASSERT_TRUE(clickOn(shell, *session->mac, quitItem));
    auto status = agent.waitExit(15s);
    ASSERT_TRUE(status.has_value())
        << "menu open: " << evalText(shell, button + ".menu.isOpen")
        << ", quit hovered: " << evalText(shell, quitItem + ".hover") << "\n"
        << agent.log() << shell.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << agent.log();
    EXPECT_TRUE(test::waitFor(
        [&] {
            shown = panelButton(shell, item->id);
            return shown && !*shown;
        },
        30s))
        << describe(shown);
}

}  // namespace
}  // namespace qv
