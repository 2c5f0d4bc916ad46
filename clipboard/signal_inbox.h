// The path from a bus connection to the bridge's signal task: a passive filter that puts
// one session object's signals into a bounded queue.
//
// Thread contract: the filter runs on GDBus's worker thread and never waits (a signal that
// finds the queue full or closed is dropped); pop() runs on the signal task; close() on any
// task. One lock guards the queue, its closed flag and the filter's handle; it is not held
// while the filter is removed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bus.h"

namespace qv {

struct BusSignal {
    std::string member;  // of the inbox's interface
    Variant body;        // the arguments as a tuple; empty when the signal has none
};

class SignalInbox {
  public:
    // Takes the signals of `path` with interface `interface` that `connection` receives
    // from `sender` (a unique name; anyone else's are not looked at), at most `capacity`
    // waiting. The connection may go before the inbox.
    static std::unique_ptr<SignalInbox> attach(BusConnection& connection, std::string sender,
                                               std::string path, std::string interface,
                                               size_t capacity);

    ~SignalInbox() { close(); }
    SignalInbox(const SignalInbox&) = delete;
    SignalInbox& operator=(const SignalInbox&) = delete;

    // Removes the filter and closes the queue; signals that were waiting are dropped. Once
    // it has returned the filter reaches the inbox no more. Safe to call more than once.
    void close();

    // The next signal, waiting for one; nullopt once closed.
    std::optional<BusSignal> pop();

  private:
    SignalInbox(std::string sender, std::string path, std::string interface, size_t capacity);
    // What the filter does with a message; false when it was not taken.
    bool offer(const BusMessage& message);

    const std::string sender_;
    const std::string path_;
    const std::string interface_;
    const size_t capacity_;

    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<BusSignal> queue_;
    bool closed_ = false;
    PassiveFilter filter_;  // set in attach, before the inbox is handed out; taken by close()
};

}  // namespace qv
