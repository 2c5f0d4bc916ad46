// Audio that is live again after a stall: a Mac in a network namespace of its own, behind a
// veth pair, stops reading or loses its link for a while, then reads as fast as it can. The
// old audio it then gets at once is what it stays behind by for the rest of the session.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/audio/audio_fixture.h"
#include "tests/audio/click_timing.h"
#include "tests/audio/mac_link.h"
#include "tests/support/captured_log.h"
#include "tests/support/sound_server.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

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

    struct Case {
        const char* what;
        test::Outage outage;
        double limit;    // seconds of old audio, the Mac's own buffer included
        double pcLimit;  // of it what the PC still held
    };
    // Behind a Mac that reads nothing the PC holds a few chunks (8.5 ms each) unsent; a link
    // that drops has also taken what was sent while it was gone, until the first
    // retransmission timed out, at most what the send buffer holds.
    const Case cases[] = {
        {"the Mac reads nothing for 3 s", {false, 3s}, 0.5, 0.1},
        {"the Mac reads nothing for 8 s", {false, 8s}, 0.5, 0.1},
        {"the Mac's link drops for 3 s", {true, 3s}, 0.2, 0.2},
        {"the Mac's link drops for 8 s", {true, 8s}, 0.2, 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto backlog = test::backlogAfter(mac, player, link, c.outage);
        ASSERT_TRUE(backlog.ok()) << backlog.error();
        std::printf(
            "%s: %.3f s of old audio (the Mac's buffer held %.3f s), the click %.3f s "
            "late against %.3f s\n",
            c.what, backlog->old, backlog->heldByMac, backlog->late, backlog->keptUp);
        EXPECT_LE(backlog->old, c.limit);
        // The Mac's buffer is beyond the PC's reach.
        EXPECT_LE(backlog->old - backlog->heldByMac, c.pcLimit);
    }
    // The Mac stayed connected throughout.
    EXPECT_TRUE(logs.linesStartingWith("audio client write failed: ").empty());
}

}  // namespace
}  // namespace qv
