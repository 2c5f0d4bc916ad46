// A paired Mac typing at a steady rate, for load tests: key press i holds usage a..z in
// turn (i modulo 26) and the report after it lets go, so a compositor must receive, in
// order, NotifyKeyboardKeycode(code, true) and (code, false) for each press.
//
// Thread contract: one thread uses a typist and its Mac connection.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/fake_compositor.h"
#include "tests/support/mac_client.h"

namespace qv::test {

class SteadyTypist {
  public:
    using Clock = std::chrono::steady_clock;

    // Sends `presses` presses, each followed by its release, one report every `interval`,
    // on the schedule (never catching up by sending in a burst); keeps when each press
    // was sent.
    Result<void> type(MacClient& mac, int presses, std::chrono::microseconds interval);

    // The compositor calls the presses so far must give, in order.
    std::vector<std::string> expectedCalls() const;
    // The key calls among `calls`, in arrival order, the agent's keyboard primes left out.
    static std::vector<FakeCall> keyCalls(const std::vector<FakeCall>& calls);
    // Per press, its arrival at the compositor less its sending, in microseconds; empty
    // when the key calls do not match expectedCalls().
    std::vector<double> latenciesUs(const std::vector<FakeCall>& calls) const;

  private:
    std::vector<Clock::time_point> pressSent_;
};

}  // namespace qv::test
