/*
 * Plays the Avahi daemon on the system bus and records the calls made to its name. A BusService
 * passes each incoming call to answer(), which chooses silence, an error or a reply from the
 * options, adds the call to the record and only then returns. Tests read copies of the record or
 * wait on the condition variable until it is long enough. One mutex guards the record and the
 * group counter; the options are only read once the service runs.
 */
#include "tests/discovery/fake_avahi.h"

#include "base/bus_testing.h"
#include "tests/support/bus_names.h"

namespace qv::test {

namespace {
constexpr const char* kAvahiName = "org.freedesktop.Avahi";
}

FakeAvahi::FakeAvahi(FakeAvahiOptions options) : options_(std::move(options)) {
    // Created in the body, when the other members are ready, because answer() may run on the
    // worker thread as soon as calls can arrive.
    service_ = std::make_unique<BusService>(
        BusService::Options{.bus = BusType::System,
                            .answer = [this](GDBusMessage* call) { return answer(call); },
                            .departed = nullptr,
                            .what = "fake avahi"});
    service_->own(kAvahiName);
}

FakeAvahi::~FakeAvahi() {
    service_->close();  // before the state its answers use goes
}

BusAnswer FakeAvahi::answer(GDBusMessage* call) {
    const CallParts parts = partsOf(call);
    const char* destination = g_dbus_message_get_destination(call);
    if (destination == nullptr || std::string_view(destination) != kAvahiName) {
        // Only the daemon's name is served: a call to the connection itself finds nothing.
        return noSuchInterface(call);
    }
    // The record outlives the message, so it takes a reference of its own to the body.
    AvahiCall record{parts.sender, parts.path, parts.member,
                     Variant(parts.body ? g_variant_ref(parts.body) : nullptr)};
    MessagePtr reply;
    // Silence is looked up first, so a member that is listed both as unanswered and as refused
    // gets no answer.
    if (options_.unanswered.count(record.member) != 0) {
        // held: reply stays empty
    } else if (auto refusal = options_.refuse.find(record.member);
               refusal != options_.refuse.end()) {
        reply = errorReply(call, refusal->second.c_str(), "the fake daemon refuses");
    } else if (record.member == "EntryGroupNew") {
        std::lock_guard lock(mu_);
        const std::string group = "/Client1/EntryGroup" + std::to_string(++groups_);
        reply = replyWith(call, options_.entryGroupNewText.empty()
                                    ? g_variant_new("(o)", group.c_str())
                                    : g_variant_new("(s)", options_.entryGroupNewText.c_str()));
    } else {
        reply = replyWith(call);
    }
    {
        // Recorded before the reply is handed back, so a caller that has its answer can count on
        // finding the call here.
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(record));
        changed_.notify_all();
    }
    return reply;
}

void FakeAvahi::emitStateChanged(const std::string& group, int32_t state) {
    service_->emitSignal(group, "org.freedesktop.Avahi.EntryGroup", "StateChanged",
                         g_variant_new("(is)", state, ""));
}

void emitStateChangedFrom(BusConnection& sender, const std::string& group, int32_t state) {
    emitSignalFrom(sender, "", group, "org.freedesktop.Avahi.EntryGroup", "StateChanged",
                   g_variant_new("(is)", state, ""));
}

std::vector<AvahiCall> FakeAvahi::calls() const {
    std::lock_guard lock(mu_);
    std::vector<AvahiCall> out;
    for (const auto& c : calls_)
        out.push_back({c.sender, c.path, c.member, c.args.share()});
    return out;
}

std::vector<std::string> FakeAvahi::members() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_)
        out.push_back(c.member);
    return out;
}

bool FakeAvahi::waitForCallCount(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Calls that came in before the wait count too; the result is false when the time runs out
    // first.
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

}  // namespace qv::test
