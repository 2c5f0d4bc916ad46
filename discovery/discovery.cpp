#include "discovery/discovery.h"

#include <limits.h>
#include <unistd.h>

#include <utility>

#include "base/format.h"

namespace qv {

namespace {

constexpr const char* kAvahiName = "org.freedesktop.Avahi";
constexpr const char* kAvahiServerPath = "/";
constexpr const char* kAvahiServerInterface = "org.freedesktop.Avahi.Server";
constexpr const char* kEntryGroupInterface = "org.freedesktop.Avahi.EntryGroup";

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

AvahiAdvertiser::AvahiAdvertiser(std::unique_ptr<BusConnection> conn, std::string groupPath)
    : conn_(std::move(conn)), group_{kAvahiName, std::move(groupPath), kEntryGroupInterface} {}

void AvahiAdvertiser::close() {
    (void)conn_->call(group_, "Reset", nullptr, nullptr);
    conn_->close();
}

Result<std::unique_ptr<AvahiAdvertiser>> advertiseService(const std::string& name, uint16_t port,
                                                          std::string_view shortId) {
    auto opened = BusConnection::open(BusType::System);
    if (!opened)
        return Error::wrap("connect system bus", opened.error());
    std::unique_ptr<BusConnection> conn = std::move(opened).value();

    auto created = conn->call(BusObject{kAvahiName, kAvahiServerPath, kAvahiServerInterface},
                              "EntryGroupNew", nullptr, "(o)");
    if (!created) {
        conn->close();
        return Error::wrap("EntryGroupNew", created.error());
    }
    const gchar* path = nullptr;
    g_variant_get(created->get(), "(&o)", &path);
    std::unique_ptr<AvahiAdvertiser> advertiser(new AvahiAdvertiser(std::move(conn), path));
    BusConnection& bus = *advertiser->conn_;
    const BusObject& group = advertiser->group_;

    // A bus string must be valid UTF-8 without zero bytes; a host name that is not cannot be
    // registered unchanged, so it is refused like any other name the daemon would refuse.
    if (!g_utf8_validate_len(name.data(), name.size(), nullptr)) {
        bus.close();
        return Error::wrap("AddService", Error("the name is not valid UTF-8: " + quote(name)));
    }
    auto added =
        bus.call(group, "AddService",
                 g_variant_new("(iiussssq@aay)", kAllInterfaces, kAllProtocols, 0u, name.c_str(),
                               kServiceType, "", "", port, txtArgument(shortId)),
                 nullptr);
    if (!added) {
        bus.close();
        return Error::wrap("AddService", added.error());
    }
    auto committed = bus.call(group, "Commit", nullptr, nullptr);
    if (!committed) {
        bus.close();
        return Error::wrap("Commit", committed.error());
    }
    return advertiser;
}

}  // namespace qv
