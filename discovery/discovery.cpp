#include "discovery/discovery.h"

#include <limits.h>
#include <unistd.h>

#include <utility>

#include "base/format.h"
#include "base/log.h"

namespace qv {

namespace {

constexpr const char* kAvahiName = "org.freedesktop.Avahi";
constexpr const char* kAvahiServerPath = "/";
constexpr const char* kAvahiServerInterface = "org.freedesktop.Avahi.Server";
constexpr const char* kEntryGroupInterface = "org.freedesktop.Avahi.EntryGroup";

constexpr const char* kCollisionError = "org.freedesktop.Avahi.CollisionError";
// The group states of its StateChanged signal that need a new registration.
constexpr int32_t kGroupCollision = 3;  // AVAHI_ENTRY_GROUP_COLLISION
constexpr int32_t kGroupFailure = 4;    // AVAHI_ENTRY_GROUP_FAILURE
// How many names are tried in a row before a registration gives up.
constexpr int kMostNames = 16;
// The daemon answers within milliseconds. One that hangs holds a registration (and the
// start-up's first one) up this long per call, rather than GDBus's 25 s; the exit's
// withdrawal waits less, since closing the connection withdraws the service too, only later.
constexpr int kAvahiCallTimeoutMs = 5000;
constexpr int kWithdrawTimeoutMs = 1000;

constexpr int32_t kAllInterfaces = -1;  // AVAHI_IF_UNSPEC
constexpr int32_t kAllProtocols = -1;   // AVAHI_PROTO_UNSPEC

// The aay of the TXT record: each string as its bytes alone. A GVariant byte string
// ("ay" from a C string) would carry the terminating zero onto the wire.
GVariant* txtArgument(std::string_view shortId) {
    GVariantBuilder strings;
    g_variant_builder_init(&strings, G_VARIANT_TYPE("aay"));
    for (const std::string& text : serviceTxt(shortId)) {
        g_variant_builder_add_value(
            &strings,
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), sizeof(char)));
    }
    return g_variant_builder_end(&strings);
}

}  // namespace

std::string defaultInstanceName() {
    // Room for the longest name the kernel allows and its terminating zero.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host) != 0)
        return "Linux PC";
    host[HOST_NAME_MAX] = '\0';
    return host[0] != '\0' ? host : "Linux PC";
}

std::vector<std::string> serviceTxt(std::string_view shortId) {
    std::string id = "id=";
    id += shortId;
    return {"txtvers=1", std::move(id)};
}

std::string alternativeServiceName(std::string_view name) {
    const size_t mark = name.rfind(" #");
    if (mark != std::string_view::npos && mark + 2 < name.size()) {
        const std::string_view digits = name.substr(mark + 2);
        if (digits.size() < 9 && digits.find_first_not_of("0123456789") == std::string_view::npos &&
            digits[0] != '0') {
            return std::string(name.substr(0, mark)) + " #" +
                   std::to_string(std::stoi(std::string(digits)) + 1);
        }
    }
    return std::string(name) + " #2";
}

namespace {

// The name to try after `taken`, with the line that tells the user.
std::string nameAfterCollision(std::string_view taken) {
    std::string next = alternativeServiceName(taken);
    log("mDNS name ", quote(taken), " is taken, advertising as ", quote(next));
    return next;
}

}  // namespace

AvahiAdvertiser::AvahiAdvertiser(std::unique_ptr<BusConnection> conn, std::string name,
                                 uint16_t port, std::string shortId)
    : conn_(std::move(conn)), port_(port), shortId_(std::move(shortId)), name_(std::move(name)) {}

AvahiAdvertiser::~AvahiAdvertiser() {
    task_.requestStop();
    filter_.close();
    conn_->close();  // ends a call the follower has under way
    task_ = Task();
}

void AvahiAdvertiser::close() {
    if (closed_.exchange(true))
        return;
    // Stops following first, so that nothing registers again behind the Reset. A call the
    // follower has under way ends when the connection closes, not at its deadline: a daemon
    // that hangs holds the exit up for the Reset's short wait alone.
    task_.requestStop();
    filter_.close();
    if (const std::string path = group(); !path.empty())
        (void)conn_->call(BusObject{kAvahiName, path, kEntryGroupInterface}, "Reset", nullptr,
                          nullptr, kWithdrawTimeoutMs);
    conn_->close();
    task_ = Task();
}

std::string AvahiAdvertiser::group() const {
    std::lock_guard lock(mu_);
    return group_;
}

std::string AvahiAdvertiser::name() const {
    std::lock_guard lock(mu_);
    return name_;
}

Result<void> AvahiAdvertiser::registerService() {
    std::string name = this->name();
    auto created = conn_->call(BusObject{kAvahiName, kAvahiServerPath, kAvahiServerInterface},
                               "EntryGroupNew", nullptr, "(o)", kAvahiCallTimeoutMs);
    if (!created)
        return Error::wrap("EntryGroupNew", created.error());
    const gchar* path = nullptr;
    g_variant_get(created->get(), "(&o)", &path);
    const BusObject group{kAvahiName, path, kEntryGroupInterface};
    {
        std::lock_guard lock(mu_);
        group_ = path;
    }
    // A bus string must be valid UTF-8 without zero bytes; a host name that is not cannot be
    // registered unchanged, so it is refused like any other name the daemon would refuse.
    if (!g_utf8_validate_len(name.data(), name.size(), nullptr))
        return Error::wrap("AddService", Error("the name is not valid UTF-8: " + quote(name)));

    for (int tried = 0; tried < kMostNames; ++tried) {
        std::string_view step = "AddService";
        auto done = conn_->call(
            group, "AddService",
            g_variant_new("(iiussssq@aay)", kAllInterfaces, kAllProtocols, 0u, name.c_str(),
                          kServiceType, "", "", port_, txtArgument(shortId_)),
            nullptr, kAvahiCallTimeoutMs);
        if (done) {
            step = "Commit";
            done = conn_->call(group, "Commit", nullptr, nullptr, kAvahiCallTimeoutMs);
        }
        if (done)
            return {};
        if (done.error().root().code() != kCollisionError)
            return Error::wrap(step, done.error());
        // Taken by another service here: the group starts over with the next name.
        (void)conn_->call(group, "Reset", nullptr, nullptr, kAvahiCallTimeoutMs);
        name = nameAfterCollision(name);
        std::lock_guard lock(mu_);
        name_ = name;
    }
    return Error("AddService: no free name after " + std::to_string(kMostNames) + " tries");
}

void AvahiAdvertiser::startFollowing() {
    // The daemon's owner from now on: NameOwnerChanged comes for every change after the
    // match is in place, and the current owner is asked for after that.
    (void)conn_->addMatch(nameOwnerChangedRule(kAvahiName));
    // The daemon's signals only; anyone else's still reach the filter when sent straight
    // to this connection, and are dropped there.
    (void)conn_->addMatch(signalMatchRule({.sender = kAvahiName,
                                           .path = "",
                                           .interface = kEntryGroupInterface,
                                           .member = "StateChanged",
                                           .arg0 = ""}));
    filter_ = conn_->addPassiveFilter([this](const BusMessage& message) { noteMessage(message); });
    if (auto owner = conn_->nameOwner(kAvahiName)) {
        std::lock_guard lock(mu_);
        if (owner_.empty())
            owner_ = std::move(owner).value();
    }
    if (auto started = Task::start([this](const std::stop_token& stop) { follow(stop); },
                                   "start the mDNS follower");
        started) {
        task_ = std::move(started).value();
    } else {
        log("mDNS advertisement not kept: ", started.error());
    }
}

// Anyone on the system bus can send any signal, with any arguments, straight to this
// connection: who sent it, about which object, and the arguments' type are all checked
// before anything is decoded.
void AvahiAdvertiser::noteMessage(const BusMessage& message) {
    if (message.isSignal(kBusDaemonInterface, "NameOwnerChanged")) {
        auto change = nameOwnerChange(message);
        if (!change || change->name != kAvahiName)
            return;
        std::lock_guard lock(mu_);
        owner_ = std::move(change->newOwner);
        group_.clear();  // the group went with the daemon that held it
        daemonAppeared_ = !owner_.empty();
        changed_.notify_all();
        return;
    }
    if (message.isSignal(kEntryGroupInterface, "StateChanged") &&
        message.body.typeString() == "(is)") {
        std::lock_guard lock(mu_);
        // Only the daemon's own word about our own group counts.
        if (owner_.empty() || message.sender != owner_ || group_.empty() || message.path != group_)
            return;
        gint32 state = 0;
        const gchar* error = nullptr;
        g_variant_get(message.body.get(), "(i&s)", &state, &error);
        if (state == kGroupCollision) {
            nameTaken_ = true;
            changed_.notify_all();
        } else if (state == kGroupFailure) {
            registeredWith_.clear();  // registered with this daemon no more
            daemonAppeared_ = true;
            changed_.notify_all();
        }
    }
}

void AvahiAdvertiser::follow(const std::stop_token& stop) {
    for (;;) {
        bool appeared = false, taken = false;
        std::string group;
        {
            std::unique_lock lock(mu_);
            if (!changed_.wait(lock, stop, [&] { return daemonAppeared_ || nameTaken_; }))
                return;
            appeared = std::exchange(daemonAppeared_, false);
            taken = std::exchange(nameTaken_, false);
            group = group_;
            if (taken && !appeared) {
                // Someone on the network has the name: the next one, in a fresh group.
                name_ = nameAfterCollision(name_);
            }
        }
        if (appeared && !taken) {
            std::lock_guard lock(mu_);
            if (!registeredWith_.empty() && registeredWith_ == owner_)
                continue;  // the first attempt already registered with this daemon
        }
        if (!group.empty())
            (void)conn_->call(BusObject{kAvahiName, group, kEntryGroupInterface}, "Free", nullptr,
                              nullptr, kAvahiCallTimeoutMs);
        auto registered = registerNow();
        if (stop.stop_requested())
            return;  // closed meanwhile: the failure is the close's
        if (registered)
            log("mDNS advertising as ", quote(name()), " on ", kServiceType);
        else
            log("mDNS advertise failed (continuing without it): ", registered.error());
    }
}

Result<void> AvahiAdvertiser::registerNow() {
    std::lock_guard registering(registerMu_);
    std::string owner;
    {
        std::lock_guard lock(mu_);
        owner = owner_;
    }
    auto registered = registerService();
    std::lock_guard lock(mu_);
    registeredWith_ = registered ? owner : "";
    return registered;
}

Result<std::unique_ptr<AvahiAdvertiser>> AvahiAdvertiser::open(const std::string& name,
                                                               uint16_t port,
                                                               std::string_view shortId) {
    auto opened = BusConnection::open(BusType::System);
    if (!opened)
        return Error::wrap("connect system bus", opened.error());
    std::unique_ptr<AvahiAdvertiser> advertiser(
        new AvahiAdvertiser(std::move(opened).value(), name, port, std::string(shortId)));
    // Following before the first attempt: a daemon that appears meanwhile is not missed.
    advertiser->startFollowing();
    return advertiser;
}

Result<std::unique_ptr<AvahiAdvertiser>> keepAdvertised(const std::string& name, uint16_t port,
                                                        std::string_view shortId) {
    auto opened = AvahiAdvertiser::open(name, port, shortId);
    if (!opened)
        return opened.error();
    std::unique_ptr<AvahiAdvertiser> advertiser = std::move(opened).value();
    if (auto registered = advertiser->registerNow(); registered)
        log("mDNS advertising as ", quote(advertiser->name()), " on ", kServiceType);
    else
        log("mDNS advertise failed (continuing without it): ", registered.error());
    return advertiser;
}

}  // namespace qv
