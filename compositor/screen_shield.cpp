#include "compositor/screen_shield.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/bus.h"

namespace qv {

namespace {

// Every question to the shell or to logind gives up after this: the Mac's input waits on it.
constexpr int kCallTimeoutMs = 1000;
constexpr auto kWakeInterval = std::chrono::seconds(1);
// How long the shield must have been up before a wake: the shell locks with the blank (when
// the automatic lock has no delay) and tells logind a moment later, so a LockedHint read
// sooner could still say "not locked" of a screen that is.
constexpr auto kLockToldWithin = std::chrono::seconds(1);

const BusObject kShield{kScreenShieldName, kScreenSaverPath, kScreenSaverInterface};

// The object path of the login session whose lock counts: this process's own, or else the
// user's graphical one. A session's programs need not run inside its session: GNOME starts
// autostart programs, and systemd user services run, in the user's service manager, where
// logind knows the process of no session; the shell itself then asks for the user's
// "Display" session. nullopt when logind names neither.
std::optional<std::string> loginSession(BusConnection& login) {
    auto own =
        login.call({kLoginName, kLoginPath, kLoginManagerInterface}, "GetSessionByPID",
                   g_variant_new("(u)", static_cast<guint32>(getpid())), "(o)", kCallTimeoutMs);
    if (own) {
        const gchar* path = nullptr;
        g_variant_get(own->get(), "(&o)", &path);
        return std::string(path);
    }
    auto display =
        login.call({kLoginName, kLoginUserSelfPath, kPropertiesInterface}, "Get",
                   g_variant_new("(ss)", kLoginUserInterface, "Display"), "(v)", kCallTimeoutMs);
    if (!display)
        return std::nullopt;
    GVariant* boxed = nullptr;
    g_variant_get(display->get(), "(v)", &boxed);
    Variant value(boxed);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE("(so)")))
        return std::nullopt;
    const gchar* path = nullptr;
    g_variant_get(value.get(), "(&s&o)", nullptr, &path);
    // No graphical session: the path is "/".
    if (g_strcmp0(path, "/") == 0)
        return std::nullopt;
    return std::string(path);
}

}  // namespace

// What the bus filter hears, shared by the object and the filter's function.
struct ShieldFollow {
    mutable std::mutex mu;
    std::string owner;    // the unique name serving the shield; "" for none
    bool active = false;  // as last heard (signal or question)
    bool told = false;    // as last told to `changed`
    std::chrono::steady_clock::time_point upSince{};  // when `active` last became true
    unsigned long heard = 0;            // ActiveChanged and owner changes taken so far
    std::function<void(bool)> changed;  // may be empty

    // Under `mu`.
    void setActive(bool now) {
        if (now && !active)
            upSince = std::chrono::steady_clock::now();
        active = now;
    }

    // The shield's new state from the filter; tells `changed` outside the lock.
    void take(bool now) {
        std::function<void(bool)> tell;
        {
            std::lock_guard lock(mu);
            setActive(now);
            ++heard;
            if (now == told)
                return;
            told = now;
            tell = changed;
        }
        if (tell)
            tell(now);
    }

    void hear(const BusMessage& message) {
        // Only the bus daemon tells of owners, and only the owner speaks for the shield:
        // anyone on the bus can send either signal, also straight to this connection.
        if (auto change = nameOwnerChange(message)) {
            if (change->name != kScreenShieldName)
                return;
            {
                std::lock_guard lock(mu);
                owner = std::move(change->newOwner);
            }
            // A shell that has gone inhibits nothing; a new one starts with its shield down.
            take(false);
            return;
        }
        if (!message.isSignal(kScreenSaverInterface, "ActiveChanged") ||
            message.path != kScreenSaverPath)
            return;
        GVariant* body = message.body.get();
        if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(b)")))
            return;
        {
            std::lock_guard lock(mu);
            if (owner.empty() || message.sender != owner)
                return;
        }
        gboolean now = FALSE;
        g_variant_get(body, "(b)", &now);
        take(now != FALSE);
    }
};

struct ScreenShield::State {
    // Declared first, so removed last: after the connection has closed.
    PassiveFilter filter;
    std::unique_ptr<BusConnection> bus;
    std::shared_ptr<ShieldFollow> follow;

    std::mutex wakeMu;  // guards lastAsk alone; never held across a call
    std::chrono::steady_clock::time_point lastAsk{};
    bool asked = false;

    // GetActive of whoever owns the shell's name now; nullopt when nobody answers.
    std::optional<bool> askActive() {
        auto reply = bus->call(kShield, "GetActive", nullptr, "(b)", kCallTimeoutMs);
        if (!reply)
            return std::nullopt;
        gboolean value = FALSE;
        g_variant_get(reply->get(), "(b)", &value);
        return value != FALSE;
    }

    // Asks the shell and keeps the answer, unless the filter heard something while the
    // question was out: a signal that came before the reply agrees with it, and one that
    // came after is newer.
    bool refresh() {
        unsigned long before = 0;
        {
            std::lock_guard lock(follow->mu);
            before = follow->heard;
        }
        const std::optional<bool> answer = askActive();
        std::lock_guard lock(follow->mu);
        if (follow->heard == before)
            follow->setActive(answer.value_or(false));
        return follow->active;
    }
};

ScreenShield::ScreenShield() : state_(std::make_unique<State>()) {}

ScreenShield::~ScreenShield() {
    // Closing the filter waits for a change function already running; then nothing more
    // is told, and the connection can go.
    state_->filter.close();
    state_->bus->close();
}

Result<std::unique_ptr<ScreenShield>> ScreenShield::watch() {
    auto connection = BusConnection::open(BusType::Session);
    if (!connection)
        return Error::wrap("connect session bus", connection.error());
    std::unique_ptr<ScreenShield> shield(new ScreenShield());
    State& state = *shield->state_;
    state.bus = std::move(connection).value();
    state.follow = std::make_shared<ShieldFollow>();

    // Listening before the owner is asked for, so that no change of owner is missed.
    state.filter = state.bus->addPassiveFilter(
        [follow = state.follow](const BusMessage& message) { follow->hear(message); });
    const std::string rules[] = {
        nameOwnerChangedRule(kScreenShieldName),
        signalMatchRule({.sender = kScreenShieldName,
                         .path = kScreenSaverPath,
                         .interface = kScreenSaverInterface,
                         .member = "ActiveChanged",
                         .arg0 = ""}),
    };
    for (const std::string& rule : rules) {
        if (auto matched = state.bus->addMatch(rule); !matched)
            return Error::wrap("AddMatch", matched.error());
    }
    if (auto owner = state.bus->nameOwner(kScreenShieldName)) {
        std::lock_guard lock(state.follow->mu);
        // A NameOwnerChanged already heard is newer than this answer.
        if (state.follow->heard == 0)
            state.follow->owner = *owner;
    }
    const bool up = state.refresh();
    {
        std::lock_guard lock(state.follow->mu);
        if (state.follow->heard == 0)
            state.follow->told = up;
    }
    return shield;
}

bool ScreenShield::active() const {
    std::lock_guard lock(state_->follow->mu);
    return state_->follow->active;
}

bool ScreenShield::refresh() {
    return state_->refresh();
}

void ScreenShield::onChange(std::function<void(bool active)> changed) {
    std::lock_guard lock(state_->follow->mu);
    state_->follow->changed = std::move(changed);
}

WakeResult ScreenShield::wake() {
    {
        std::lock_guard lock(state_->follow->mu);
        if (!state_->follow->active)
            return WakeResult::NotNeeded;
        if (std::chrono::steady_clock::now() - state_->follow->upSince < kLockToldWithin)
            return WakeResult::TooSoon;
    }
    {
        std::lock_guard lock(state_->wakeMu);
        const auto now = std::chrono::steady_clock::now();
        if (state_->asked && now - state_->lastAsk < kWakeInterval)
            return WakeResult::RateLimited;
        state_->asked = true;
        state_->lastAsk = now;
    }

    // The shell's SetActive(false) ends a lock as readily as a blank, and its interface
    // tells neither apart: logind's LockedHint, which the shell sets when it locks, decides.
    // Whatever cannot be read counts as locked.
    auto system = BusConnection::open(BusType::System);
    if (!system)
        return WakeResult::LockStateUnknown;
    BusConnection& login = **system;
    const std::optional<std::string> sessionPath = loginSession(login);
    if (!sessionPath) {
        login.close();
        return WakeResult::LockStateUnknown;
    }
    auto hint = login.call({kLoginName, *sessionPath, kPropertiesInterface}, "Get",
                           g_variant_new("(ss)", kLoginSessionInterface, "LockedHint"), "(v)",
                           kCallTimeoutMs);
    login.close();
    if (!hint)
        return WakeResult::LockStateUnknown;
    GVariant* boxed = nullptr;
    g_variant_get(hint->get(), "(v)", &boxed);
    Variant value(boxed);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN))
        return WakeResult::LockStateUnknown;
    if (g_variant_get_boolean(value.get()))
        return WakeResult::Locked;

    auto woken = state_->bus->call(kShield, "SetActive", g_variant_new("(b)", FALSE), nullptr,
                                   kCallTimeoutMs);
    return woken ? WakeResult::Woken : WakeResult::Refused;
}

}  // namespace qv
