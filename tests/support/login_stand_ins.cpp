#include "tests/support/login_stand_ins.h"

#include <string>

namespace qv::test {

namespace {

constexpr const char* kDisplayManagerName = "org.gnome.DisplayManager";
constexpr const char* kDisplayManagerPath = "/org/gnome/DisplayManager/Manager";
constexpr const char* kDisplayManagerInterface = "org.gnome.DisplayManager.Manager";
constexpr const char* kDisplayManagerVersion = "43.0";

constexpr const char* kLoginName = "org.freedesktop.login1";
constexpr const char* kLoginManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kLoginSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kLoginUserInterface = "org.freedesktop.login1.User";
constexpr const char* kLoginUserSelfPath = "/org/freedesktop/login1/user/self";

std::string textOf(const char* text) {
    return text != nullptr ? text : "";
}

MessagePtr unknownMethod(GDBusMessage* call, const CallParts& parts) {
    return errorReply(
        call, kUnknownMethod,
        "the stand-in serves no " + parts.interface + "." + parts.member + " at " + parts.path);
}

}  // namespace

FakeDisplayManager::FakeDisplayManager()
    : service_(std::make_unique<BusService>(BusType::System, kDisplayManagerName,
                                            [this](GDBusMessage* call) { return answer(call); })) {}

FakeDisplayManager::~FakeDisplayManager() {
    service_->close();  // before the state its answers use goes
}

size_t FakeDisplayManager::heldCalls() const {
    std::lock_guard lock(mu_);
    return held_;
}

BusAnswer FakeDisplayManager::answer(GDBusMessage* call) {
    const CallParts parts = partsOf(call);
    if (parts.path != kDisplayManagerPath)
        return unknownMethod(call, parts);
    if (parts.interface == kPropertiesInterface && parts.member == "Get" && parts.bodyIs("(ss)")) {
        const gchar* interface = nullptr;
        const gchar* property = nullptr;
        g_variant_get(parts.body, "(&s&s)", &interface, &property);
        if (g_strcmp0(interface, kDisplayManagerInterface) == 0 &&
            g_strcmp0(property, "Version") == 0)
            return replyWith(call,
                             g_variant_new("(v)", g_variant_new_string(kDisplayManagerVersion)));
        return errorReply(call, kUnknownProperty, textOf(property));
    }
    if (parts.interface == kPropertiesInterface && parts.member == "GetAll") {
        GVariantBuilder all;
        g_variant_builder_init(&all, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&all, "{sv}", "Version",
                              g_variant_new_string(kDisplayManagerVersion));
        return replyWith(call, g_variant_new("(a{sv})", &all));
    }
    if (parts.interface == kDisplayManagerInterface &&
        (parts.member == "OpenReauthenticationChannel" || parts.member == "OpenSession")) {
        std::lock_guard lock(mu_);
        ++held_;
        return {};  // held
    }
    return unknownMethod(call, parts);
}

FakeLogind::FakeLogind(std::optional<bool> lockedHint)
    : lockedHint_(lockedHint),
      service_(std::make_unique<BusService>(BusType::System, kLoginName,
                                            [this](GDBusMessage* call) { return answer(call); })) {}

FakeLogind::~FakeLogind() {
    service_->close();  // before the state its answers use goes
}

void FakeLogind::setLockedHint(std::optional<bool> lockedHint) {
    std::lock_guard lock(mu_);
    lockedHint_ = lockedHint;
}

std::optional<bool> FakeLogind::lockedHint() const {
    std::lock_guard lock(mu_);
    return lockedHint_;
}

void FakeLogind::outsideSessions(bool outside) {
    std::lock_guard lock(mu_);
    outside_ = outside;
}

void FakeLogind::setDisplaySession(bool present) {
    std::lock_guard lock(mu_);
    display_ = present;
}

std::vector<pid_t> FakeLogind::sessionQueries() const {
    std::lock_guard lock(mu_);
    return queries_;
}

BusAnswer FakeLogind::answer(GDBusMessage* call) {
    const CallParts parts = partsOf(call);
    std::lock_guard lock(mu_);
    if (parts.interface == kLoginManagerInterface && parts.member == "GetSessionByPID" &&
        parts.bodyIs("(u)")) {
        guint32 pid = 0;
        g_variant_get(parts.body, "(u)", &pid);
        queries_.push_back(static_cast<pid_t>(pid));
        if (outside_)
            return errorReply(
                call, "org.freedesktop.login1.NoSessionForPID",
                "PID " + std::to_string(pid) + " does not belong to any known session");
        return replyWith(call, g_variant_new("(o)", kFakeLoginSessionPath));
    }
    if (parts.interface == kLoginManagerInterface && parts.member == "GetSession" &&
        parts.bodyIs("(s)"))
        return replyWith(call, g_variant_new("(o)", kFakeLoginSessionPath));
    if (parts.path == kLoginUserSelfPath && parts.interface == kPropertiesInterface &&
        parts.member == "Get" && parts.bodyIs("(ss)")) {
        const gchar* interface = nullptr;
        const gchar* property = nullptr;
        g_variant_get(parts.body, "(&s&s)", &interface, &property);
        if (g_strcmp0(interface, kLoginUserInterface) != 0 || g_strcmp0(property, "Display") != 0)
            return errorReply(call, kUnknownProperty, textOf(property));
        return replyWith(
            call, g_variant_new("(v)", display_ ? g_variant_new("(so)", "31", kFakeLoginSessionPath)
                                                : g_variant_new("(so)", "", "/")));
    }
    if (parts.path != kFakeLoginSessionPath)
        return unknownMethod(call, parts);
    if (parts.interface == kPropertiesInterface && parts.member == "Get" && parts.bodyIs("(ss)")) {
        const gchar* interface = nullptr;
        const gchar* property = nullptr;
        g_variant_get(parts.body, "(&s&s)", &interface, &property);
        if (g_strcmp0(interface, kLoginSessionInterface) == 0 &&
            g_strcmp0(property, "LockedHint") == 0 && lockedHint_)
            return replyWith(call, g_variant_new("(v)", g_variant_new_boolean(*lockedHint_)));
        return errorReply(call, kUnknownProperty, textOf(property));
    }
    if (parts.interface == kLoginSessionInterface && parts.member == "SetLockedHint" &&
        parts.bodyIs("(b)")) {
        gboolean locked = FALSE;
        g_variant_get(parts.body, "(b)", &locked);
        lockedHint_ = locked != FALSE;
        return replyWith(call, nullptr);
    }
    return unknownMethod(call, parts);
}

}  // namespace qv::test
