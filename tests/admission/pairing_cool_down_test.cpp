/*
 * Drives the pairing cool-down table with a hand-moved clock, so that waits of minutes and hours
 * are checked without sleeping. A refusal returns two lengths, the address's own cool-down and the
 * pause laid on all addresses; the cases report refusals, move the clock to both sides of a
 * boundary and ask again. The effects of a pairing, of forgetting and of the size limit show in
 * later answers and in the table's size. The last case checks how the text of a peer's address is
 * reduced to its host.
 */
#include "admission/pairing_cool_down.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// A clock that moves only when the test says so.
struct TestClock {
    PairingCoolDown::Clock::time_point now{};
    // The returned function reads `now` through this object, so the clock must stay in place and
    // outlive the table that holds the function.
    PairingCoolDown::Now function() {
        return [this] { return now; };
    }
};

TEST(PairingCoolDown, EachRefusalDoublesTheNextCoolDownUpToAnHour) {
    TestClock clock;
    PairingCoolDown table(clock.function());
    const std::vector<seconds> expected = {30s,  60s,   120s,  240s,  480s,
                                           960s, 1920s, 3600s, 3600s, 3600s};
    // Each round begins at the very second the previous cool-down ends, so the growing lengths
    // show that an expired refusal is still remembered. Doubling 1920 s would give 3840 s, which
    // the limit of an hour cuts to 3600 s.
    for (seconds length : expected) {
        SCOPED_TRACE(length.count());
        EXPECT_FALSE(table.coolingDown("192.0.2.1")) << "the previous cool-down is over";
        EXPECT_EQ(table.refused("192.0.2.1").coolDown, length);
        EXPECT_TRUE(table.coolingDown("192.0.2.1"));
        clock.now += length - 1s;
        EXPECT_TRUE(table.coolingDown("192.0.2.1")) << "one second before its end";
        clock.now += 1s;
    }
}

TEST(PairingCoolDown, SuccessfulPairingStartsTheHostAfresh) {
    TestClock clock;
    PairingCoolDown table(clock.function());
    EXPECT_EQ(table.refused("192.0.2.1").coolDown, 30s);
    clock.now += 30s;
    EXPECT_EQ(table.refused("192.0.2.1").coolDown, 60s);
    // The 60 s are over by now in any case. What shows the effect of the pairing is the empty
    // table and the next length, 30 s instead of 120 s.
    clock.now += 60s;
    table.paired("192.0.2.1");
    EXPECT_FALSE(table.coolingDown("192.0.2.1"));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.refused("192.0.2.1").coolDown, 30s);
}

TEST(PairingCoolDown, EachAddressHasItsOwn) {
    TestClock clock;
    PairingCoolDown table(clock.function());
    EXPECT_EQ(table.refused("192.0.2.1").coolDown, 30s);
    EXPECT_FALSE(table.coolingDown("192.0.2.2"));
    EXPECT_FALSE(table.coolingDown("2001:db8::1"));
    EXPECT_EQ(table.refused("2001:db8::1").coolDown, 30s)
        << "not doubled by another host's refusal";
    clock.now += 30s;
    EXPECT_EQ(table.refused("192.0.2.1").coolDown, 60s);
    table.paired("2001:db8::1");
    EXPECT_TRUE(table.coolingDown("192.0.2.1")) << "untouched by another host's pairing";
}

TEST(PairingCoolDown, HostThatStaysAwayAnHourAfterItsCoolDownIsForgotten) {
    TestClock clock;
    PairingCoolDown table(clock.function());
    EXPECT_EQ(table.refused("192.0.2.1").coolDown, 30s);
    EXPECT_EQ(table.refused("192.0.2.2").coolDown, 30s);
    // Both cool-downs end at 30 s, so both entries are kept until 3630 s: they are still there at
    // 3629 s and gone one second later, though only one of the addresses is asked about.
    clock.now += 30s + 3600s - 1s;
    EXPECT_FALSE(table.coolingDown("192.0.2.2"));
    EXPECT_EQ(table.size(), 2u) << "remembered until an hour after its cool-down";
    clock.now += 1s;
    EXPECT_FALSE(table.coolingDown("192.0.2.2"));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.refused("192.0.2.1").coolDown, 30s) << "starts afresh";
}

TEST(PairingCoolDown, FullTableDropsTheHostRefusedLongestAgo) {
    TestClock clock;
    PairingCoolDown table(clock.function(), 3);
    for (const char* host : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
        table.refused(host);
        // The hosts are refused at 0, 1 and 2 s and the fourth at 3 s, all well within 30 s. An
        // address that no longer cools down must therefore have been dropped, not have expired.
        clock.now += 1s;
    }
    EXPECT_EQ(table.size(), 3u);
    table.refused("192.0.2.4");
    EXPECT_EQ(table.size(), 3u);
    EXPECT_FALSE(table.coolingDown("192.0.2.1")) << "the oldest went";
    for (const char* host : {"192.0.2.2", "192.0.2.3", "192.0.2.4"})
        EXPECT_TRUE(table.coolingDown(host)) << host;

    // A host already in the table is not a new entry: nothing is dropped.
    table.refused("192.0.2.2");
    EXPECT_EQ(table.size(), 3u);
    EXPECT_TRUE(table.coolingDown("192.0.2.3"));
}

TEST(PairingCoolDown, DefaultTableIsBoundedAgainstManyAddresses) {
    TestClock clock;
    PairingCoolDown table(clock.function());
    // The last i is 4999, which gives 19 and 135: the address checked below.
    for (int i = 0; i < 5000; ++i)
        table.refused("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    EXPECT_EQ(table.size(), kPairingCoolDownEntries);
    EXPECT_TRUE(table.coolingDown("10.0.19.135")) << "the newest stays";
}

// Twenty addresses of one /64, each refused once: the third refusal within ten minutes,
// whatever its address, pauses every address; the pause doubles from five minutes up to an
// hour, and a pairing ends it.
TEST(PairingCoolDown, ThreeRefusalsWithinTenMinutesPauseEveryAddress) {
    TestClock clock;
    PairingCoolDown table(clock.function());
    int next = 0;
    auto refuseNewAddress = [&] {
        return table.refused("2001:db8::" + std::to_string(++next)).pause;
    };
    EXPECT_EQ(refuseNewAddress(), 0s);
    clock.now += 5min;
    EXPECT_EQ(refuseNewAddress(), 0s);
    EXPECT_FALSE(table.paused());
    clock.now += 5min;  // the first has left the ten minutes
    // The first refusal is now exactly ten minutes old and no longer counts, so this is the second
    // one, after that of minute five.
    EXPECT_EQ(refuseNewAddress(), 0s);
    EXPECT_FALSE(table.paused());

    const std::vector<seconds> pauses = {300s, 600s, 1200s, 2400s, 3600s, 3600s};
    // Two refusals are already counted on entry, so the first one of a round is the third and
    // starts the pause. The two at the end of a round prepare the next.
    for (seconds pause : pauses) {
        SCOPED_TRACE(pause.count());
        EXPECT_EQ(refuseNewAddress(), pause);
        EXPECT_TRUE(table.paused());
        EXPECT_FALSE(table.coolingDown("192.0.2.77")) << "no address of its own cools down";
        clock.now += pause - 1s;
        EXPECT_TRUE(table.paused()) << "one second before its end";
        clock.now += 1s;
        EXPECT_FALSE(table.paused());
        EXPECT_EQ(refuseNewAddress(), 0s) << "a pause takes three new refusals";
        EXPECT_EQ(refuseNewAddress(), 0s);
    }
    EXPECT_EQ(refuseNewAddress(), 3600s);
    table.paired("192.0.2.77");
    EXPECT_FALSE(table.paused()) << "a successful pairing ends the pause";
    EXPECT_EQ(refuseNewAddress(), 0s);
    EXPECT_EQ(refuseNewAddress(), 0s);
    EXPECT_EQ(refuseNewAddress(), 300s) << "and starts the pauses afresh";

    // An hour after a pause has ended, the next one starts from five minutes again.
    clock.now += 300s + 3600s;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(refuseNewAddress(), 0s);
    // Had the earlier pause not been forgotten, this one would last 600 s.
    EXPECT_EQ(refuseNewAddress(), 300s);
}

TEST(HostOfPeer, DropsThePortAndTheBrackets) {
    struct Case {
        std::string peer, host;
    };
    // The colons inside an IPv6 address are not taken for the port's, and the zone after the
    // percent sign stays part of the host.
    const Case cases[] = {
        {"192.0.2.1:5000", "192.0.2.1"},
        {"[2001:db8::1]:5000", "2001:db8::1"},
        {"[fe80::1%2]:443", "fe80::1%2"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hostOfPeer(c.peer), c.host) << c.peer;
}

}  // namespace
}  // namespace qv
