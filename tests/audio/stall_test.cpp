// Audio that is live again after a stall: a Mac in a network namespace of its own, behind a
// veth pair, stops reading or loses its link for a while, then reads as fast as it can. The
// old audio it then gets at once is what it stays behind by for the rest of the session.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/audio/audio_fixture.h"
#include "tests/audio/click_timing.h"
#include "tests/audio/mac_link.h"
#include "tests/support/captured_log.h"
#include "tests/support/sound_server.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The audio bytes a TCP receive queue of `bytes` holds: each 3280-byte chunk travels as one
// TLS record of 22 bytes more.
double queuedSeconds(uint64_t bytes) {
    return static_cast<double>(bytes) * 3280.0 / 3302.0 / 384000.0;
}

uint16_t portOf(const std::string& address) {
    return static_cast<uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

TEST(AudioAfterAStall, TheMacIsBehindByAFewChunksAtMostBeyondWhatItsOwnBufferHeld) {
    test::TempHome home;
    test::CapturedLog logs;
    test::SoundServer sound(home.path());
    test::ClickPlayer player("testsink");  // the sink runs: what is captured is sent
    test::MacLink link;
    test::AudioHarness harness;

    Result<test::AudioClient> client = Error("not connected");
    link.onMac([&] {
        client = test::connectAudio(test::MacLink::kPcAddress, harness.port(), harness.token());
    });
    ASSERT_TRUE(client.ok()) << client.error();
    test::MacClient& mac = *client->mac;
    mac.setTimeout(30s);  // a read waits through the longest outage
    const uint16_t macPort = portOf(mac.localAddress());
    const auto fromNow = [] { return true; };

    struct Case {
        const char* what;
        bool linkDrops;  // otherwise the Mac reads nothing
        std::chrono::milliseconds outage;
        double limit;    // seconds of old audio, the Mac's own buffer included
        double pcLimit;  // of it what the PC still held
    };
    // Behind a Mac that reads nothing the PC holds a few chunks (8.5 ms each) unsent; a link
    // that drops has also taken what was sent while it was gone, until the first
    // retransmission timed out, at most what the send buffer holds.
    const Case cases[] = {
        {"the Mac reads nothing for 3 s", false, 3s, 0.5, 0.1},
        {"the Mac reads nothing for 8 s", false, 8s, 0.5, 0.1},
        {"the Mac's link drops for 3 s", true, 3s, 0.2, 0.2},
        {"the Mac's link drops for 8 s", true, 8s, 0.2, 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A Mac that keeps up hears the click this late: capture, ring and channel.
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(test::readChunk(mac).ok());
        auto keptUp = test::clickLateness(mac, player, fromNow);
        ASSERT_TRUE(keptUp.ok()) << keptUp.error();

        Result<double> late = Error("not measured");
        double heldByMac = 0;
        if (c.linkDrops) {
            std::atomic<bool> over{false};
            std::thread outage([&] {
                std::this_thread::sleep_for(300ms);
                link.setUp(false);
                std::this_thread::sleep_for(c.outage);
                over = true;  // before the link is up: nothing can have come since
                link.setUp(true);
            });
            late = test::clickLateness(mac, player, [&] { return over.load(); });
            outage.join();
        } else {
            std::this_thread::sleep_for(c.outage);
            auto queued = link.receiveQueue(macPort);
            ASSERT_TRUE(queued.has_value());
            heldByMac = queuedSeconds(*queued);
            late = test::clickLateness(mac, player, fromNow);
        }
        ASSERT_TRUE(late.ok()) << late.error();
        const double old = *late - *keptUp;
        std::printf(
            "%s: %.3f s of old audio (the Mac's buffer held %.3f s), the click %.3f s "
            "late against %.3f s\n",
            c.what, old, heldByMac, *late, *keptUp);
        EXPECT_LE(old, c.limit);
        // What the PC still held: the Mac's buffer is beyond its reach.
        EXPECT_LE(old - heldByMac, c.pcLimit);
    }
    EXPECT_TRUE(logs.linesStartingWith("audio client write failed: ").empty());
}

}  // namespace
}  // namespace qv
