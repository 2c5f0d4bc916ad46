// The path from a bus connection to the bridge's signal task: a GDBus message filter that
// puts one session object's signals into a bounded queue.
//
// Thread contract: the filter runs on GDBus's worker thread and never waits (a signal that
// finds the queue full or closed is dropped); pop() runs on the signal task; close() on any
// task. One lock guards the queue and its closed flag.
#pragma once

#include <gio/gio.h>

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
    std::string name;  // interface, a dot, and member
    Variant body;      // the arguments as a tuple; empty when the signal has none
};

class SignalInbox {
  public:
    // Takes the signals of `path` with interface `interface`, at most `capacity` waiting.
    SignalInbox(std::string path, std::string interface, size_t capacity);

    // Adds the filter to `connection`. The inbox stays alive with the connection itself
    // (GDBus may still be inside the filter after it has been removed), so the caller's
    // reference may go at any time.
    static std::shared_ptr<SignalInbox> attach(GDBusConnection* connection, std::string path,
                                               std::string interface, size_t capacity);

    // Removes the filter and closes the queue; signals that were waiting are dropped.
    // Safe to call more than once.
    void close();

    // The next signal, waiting for one; nullopt once closed.
    std::optional<BusSignal> pop();

    // What the filter does with a message; false when it was not taken.
    bool offer(GDBusMessage* message);

  private:
    const std::string path_;
    const std::string interface_;
    const size_t capacity_;
    GDBusConnection* connection_ = nullptr;  // borrowed; the inbox lives as long as it
    guint filterId_ = 0;

    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<BusSignal> queue_;
    bool closed_ = false;
};

}  // namespace qv
