// The current connection of a channel: at most one connection is current, and a newer one
// takes over from it.
//
// Each connection is known by the stop token that install gives it. Whoever serves it
// registers a std::stop_callback on that token that closes its stream (or the reader it
// waits on), so that a take-over or an end wakes whatever blocks on the connection at once;
// a callback registered after the stop runs at once, in its constructor.
//
// A stop runs the callbacks on the thread that asks for it, before install or end returns,
// and possibly under a lock of that caller's: a callback only closes or wakes, never waits
// on another process and never takes a lock that a caller of install or end may hold.
//
// Thread contract: any thread. The internal lock is held only to swap which connection is
// current, never while a callback runs.
#pragma once

#include <mutex>
#include <stop_token>

namespace qv {

class CurrentConnection {
  public:
    // Makes a new connection current and returns its token; the connection current before
    // (if any) is stopped, its callbacks run before this returns.
    std::stop_token install();

    // Stops the current connection, and none is current until the next install. Returns
    // whether there was one.
    bool end();

    // For a connection's own way out: if `connection` is still current, none is current
    // from now on; it is not stopped. Returns whether it was current.
    bool leave(const std::stop_token& connection);

    // Whether `connection` is the current one.
    bool isCurrent(const std::stop_token& connection) const;

  private:
    mutable std::mutex mu_;
    std::stop_source current_{std::nostopstate};  // under mu_
};

}  // namespace qv
