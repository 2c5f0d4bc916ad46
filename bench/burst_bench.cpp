// The Mac's backlog after a stalled link: N mouse-motion reports written at once, then a key.
// The real agent binary on a real headless Mutter with a Wayland window (wev): the figure runs
// from the end of the burst's write to the key's press showing in the window's event log
// (polled every few milliseconds), and the agent's resident memory is read before, at its
// highest while the burst is handled, and once it has settled.
//
//   burst_bench [reports]      (default 100000)
//
// The agent binds its fixed port, so the program first moves into a network namespace of
// its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "bench/agent_beside_a_window.h"
#include "bench/fail.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/headless_mutter.h"
#include "tests/support/messages.h"
#include "tests/support/private_network.h"
#include "tests/support/process_usage.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv::bench::fail;
using qv::test::keyReport;

constexpr uint8_t kUsageA = 0x04;
constexpr uint8_t kUsageB = 0x05;
constexpr uint32_t kCodeB = 48;

size_t pressesOf(const qv::test::WaylandClient& window, uint32_t code) {
    auto events = window.keyEvents();
    return static_cast<size_t>(std::count_if(
        events.begin(), events.end(), [&](const auto& e) { return e.code == code && e.pressed; }));
}

int run(int reports) {
    qv::bench::AgentBesideAWindow desktop;
    if (const std::string failed = desktop.start(); !failed.empty())
        return fail(failed);
    qv::test::WaylandClient& window = *desktop.window;
    qv::test::RunningAgent& agent = *desktop.agent;
    auto session = qv::test::startMacSession("127.0.0.1");
    if (!session)
        return fail("connect: " + session.error().message(), agent.log());
    auto& mac = *session->mac;
    if (!mac.sendKeyboard(keyReport(0, {kUsageA})).ok() || !mac.sendKeyboard(keyReport(0)).ok() ||
        !window.waitForText("a", 10s))
        return fail("the first key did not arrive:\n" + window.log(), agent.log());
    const qv::test::ProcessUsage before = qv::test::settledUsage(agent.pid());

    std::atomic<bool> sampling{true};
    std::atomic<long> peakKiB{before.rssKiB};
    std::thread sampler([&] {
        while (sampling.load()) {
            const long now = qv::test::processUsage(agent.pid()).rssKiB;
            peakKiB.store(std::max(peakKiB.load(), now));
            std::this_thread::sleep_for(20ms);
        }
    });
    std::string burst;
    burst.reserve(static_cast<size_t>(reports) * 8);
    for (int i = 0; i < reports; ++i)
        burst += qv::test::mouseMessage(0, (i % 2) == 0 ? 3 : -3, (i % 4) < 2 ? 1 : -1);
    const auto writing = Clock::now();
    const bool sent = mac.send(burst).ok();
    const auto written = Clock::now();
    const bool keySent = sent && mac.sendKeyboard(keyReport(0, {kUsageB})).ok() &&
                         mac.sendKeyboard(keyReport(0)).ok();
    Clock::time_point arrived{};
    const bool typed = keySent && qv::test::waitFor(
                                      [&] {
                                          if (pressesOf(window, kCodeB) == 0)
                                              return false;
                                          arrived = Clock::now();
                                          return true;
                                      },
                                      60s);
    sampling.store(false);
    sampler.join();
    if (!typed)
        return fail("the key after the burst did not arrive", agent.log());
    const qv::test::ProcessUsage after = qv::test::settledUsage(agent.pid());
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    std::printf("burst of %d motion reports: written in %.1f ms\n", reports, ms(written - writing));
    std::printf("burst: end of the write to the next key in the window %.1f ms\n",
                ms(arrived - written));
    std::printf("burst: agent resident memory %ld KiB before, %ld KiB at most, %ld KiB after\n",
                before.rssKiB, peakKiB.load(), after.rssKiB);
    std::printf("burst: agent growth at most %.1f MiB\n",
                static_cast<double>(peakKiB.load() - before.rssKiB) / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto entered = qv::test::enterPrivateNetwork(); !entered)
        return fail("private network: " + entered.error().message());
    const int reports = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
    try {
        return run(reports);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
