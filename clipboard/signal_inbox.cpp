/*
 * Queues the signals of one sender, path and interface between the bus filter, which calls offer,
 * and a consumer blocked in pop, with one mutex guarding the queue and the closed flag until close
 * ends both sides.
 */
#include "clipboard/signal_inbox.h"

#include <utility>

namespace qv {

SignalInbox::SignalInbox(std::string sender, std::string path, std::string interface,
                         size_t capacity)
    : sender_(std::move(sender)),
      path_(std::move(path)),
      interface_(std::move(interface)),
      capacity_(capacity) {}

std::unique_ptr<SignalInbox> SignalInbox::attach(BusConnection& connection, std::string sender,
                                                 std::string path, std::string interface,
                                                 size_t capacity) {
    std::unique_ptr<SignalInbox> inbox(
        new SignalInbox(std::move(sender), std::move(path), std::move(interface), capacity));
    // close() removes the filter before the inbox can go, so the filter may use it freely.
    SignalInbox* self = inbox.get();
    inbox->filter_ = connection.addPassiveFilter(
        [self](const BusMessage& message) { (void)self->offer(message); });
    return inbox;
}

void SignalInbox::close() {
    PassiveFilter filter;
    {
        std::lock_guard lock(mu_);
        // Set under the lock, so a pop about to wait cannot miss it; signals still queued are
        // discarded, not drained.
        closed_ = true;
        queue_.clear();
        filter = std::move(filter_);
    }
    // Wakes every waiting pop, since each must return nothing now.
    changed_.notify_all();
    // Outside the lock: removing the filter waits for a call to offer that may be waiting
    // for it.
    filter.close();
}

std::optional<BusSignal> SignalInbox::pop() {
    std::unique_lock lock(mu_);
    // The predicate is rechecked after each wake, so a spurious one never reaches front() on an
    // empty queue.
    changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_)
        return std::nullopt;
    BusSignal next = std::move(queue_.front());
    queue_.pop_front();
    return next;
}

bool SignalInbox::offer(const BusMessage& message) {
    if (message.type != BusMessageType::Signal || message.sender != sender_ ||
        message.path != path_ || message.interface != interface_) {
        return false;
    }
    BusSignal signal{std::string(message.member), message.body.share()};
    {
        std::lock_guard lock(mu_);
        // A full queue refuses the newcomer and keeps the older signals: at capacity 16, the 17th
        // unread one is dropped, and attach's filter ignores the false.
        if (closed_ || queue_.size() >= capacity_)
            return false;
        queue_.push_back(std::move(signal));
    }
    changed_.notify_one();
    return true;
}

}  // namespace qv
