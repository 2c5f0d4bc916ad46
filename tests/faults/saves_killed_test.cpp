// The agent killed with SIGKILL while it saves pairings: afterwards paired.json and
// identity.pem always load, and no pairing whose token reached a Mac is lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "storage/identity.h"
#include "storage/paired_macs.h"
#include "storage/paired_macs_testing.h"
#include "storage/private_file.h"
#include "tests/admission/fixtures.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/environment.h"
#include "tests/support/mac_client.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the agent's next start would find in the configuration directory `dir`: paired.json,
// when there is one, is a JSON object of strings and every token handed out is paired in a
// freshly loaded store; identity.pem, when there is one, loads and is the identity seen
// first (`shortId`, set here on first sight), so Macs that pinned it still trust it.
void expectIntact(const fs::path& dir, const std::set<std::string>& handedOut,
                  std::string& shortId) {
    if (auto json = readWholeFile((dir / "paired.json").string()); json) {
        auto parsed = nlohmann::json::parse(*json, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << "paired.json: " << *json;
        for (const auto& [token, name] : parsed.items())
            EXPECT_TRUE(name.is_string()) << token;
    } else {
        EXPECT_TRUE(handedOut.empty()) << "paired.json gone: " << json.error();
    }
    auto pairedMacs = loadPairedMacs();
    for (const std::string& token : handedOut)
        EXPECT_TRUE(PairedMacsAccess::isPaired(*pairedMacs, token)) << "lost pairing " << token;

    if (auto pem = readWholeFile((dir / "identity.pem").string()); pem) {
        auto cert = parseCertificatePem(*pem);
        ASSERT_TRUE(cert.ok()) << "identity.pem: " << cert.error();
        auto identity = newIdentity(std::move(cert).value());
        ASSERT_TRUE(identity.ok()) << identity.error();
        if (shortId.empty())
            shortId = identity->shortID();
        EXPECT_EQ(identity->shortID(), shortId) << "the identity was replaced";
    } else {
        EXPECT_TRUE(shortId.empty()) << "identity.pem gone: " << pem.error();
    }
}

TEST(SavesKilled, ASaverKilledAtRandomMomentsLosesNoHandedOutTokenAndLeavesBothFilesLoadable) {
    test::TempHome home;
    const fs::path dir = home.configDir() / "quorvane";
    std::mt19937 random(std::random_device{}());
    // Every tenth kill comes at a moment from the start of the process, so that some fall
    // while the identity is made; the others come among the saves, a moment after it.
    std::uniform_int_distribution<int> killAfterUs(0, 25000);
    std::set<std::string> handedOut;
    std::string shortId;
    // 200 rounds where a round is quick; under a sanitizer on a busy machine a saver takes
    // long to start, and the rounds stop after 40 s once at least 50 have run.
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < 200; ++round) {
        if (round >= 50 && std::chrono::steady_clock::now() - started > 40s)
            break;
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path out = home.path() / ("saver" + std::to_string(round) + ".out");
        {
            test::ChildService saver({QV_SAVE_PAIRINGS}, {}, out);
            if (round % 10 != 0) {
                ASSERT_TRUE(test::waitFor(
                    [&] { return test::readFile(out).find('\n') != std::string::npos; }, 10s))
                    << test::readFile(out);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(killAfterUs(random)));
            ::kill(saver.pid(), SIGKILL);
            ASSERT_TRUE(saver.waitExit(5s).has_value());
        }
        for (const std::string& line : test::splitLines(test::readFile(out))) {
            if (line.rfind("identity ", 0) == 0) {
                if (shortId.empty())
                    shortId = line.substr(9);
                EXPECT_EQ(line.substr(9), shortId) << "the identity was replaced";
            } else {
                ASSERT_EQ(line.size(), 64u) << "unexpected output: " << line;
                handedOut.insert(line);
            }
        }
        fs::remove(out);
        expectIntact(dir, handedOut, shortId);
        if (HasFailure())
            return;
    }
    // Some kills fell inside a save, after its temporary file was made and before it
    // replaced paired.json: such a kill leaves that temporary file behind.
    EXPECT_FALSE(handedOut.empty());
    size_t cutSaves = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        cutSaves += entry.path().filename().string().rfind(".paired.json.", 0) == 0;
    EXPECT_GT(cutSaves, 0u) << "no kill fell inside a save";
}

TEST(SavesKilled, TheAgentKilledWhileSeveralMacsPairKeepsEveryPairingItAnswered) {
    test::TempHome home;
    test::FakeZenity zenity{home.path() / "zenity", home.env()};  // answers Allow at once
    test::PrivateBus bus{home.path()};
    const fs::path dir = home.configDir() / "quorvane";
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> killAfterMs(0, 600);
    std::set<std::string> handedOut;
    std::string shortId;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path runDir = home.path() / ("run" + std::to_string(round));
        fs::create_directories(runDir);
        std::mutex mu;
        std::set<std::string> answered;  // under mu
        {
            test::RunningAgent agent(runDir);
            ASSERT_TRUE(agent.waitUntilListening()) << agent.log();
            std::atomic<bool> stop{false};
            std::vector<std::thread> macs;
            for (int m = 0; m < 3; ++m) {
                macs.emplace_back([&, m] {
                    const std::string name = "Mac " + std::to_string(m);
                    const std::string nonce(16, static_cast<char>('a' + m));
                    while (!stop.load()) {
                        auto mac = test::MacClient::connect("127.0.0.1", test::kControlPort,
                                                            {.timeout = 3s});
                        if (!mac)
                            continue;  // the agent is gone
                        // 'N' while another Mac's dialog is open; 'T' once allowed and saved.
                        auto reply = (*mac)->pair(name, nonce);
                        if (reply && reply->reply == 'T') {
                            std::lock_guard lock(mu);
                            answered.insert(reply->token);
                        }
                    }
                });
            }
            // Killed a random moment after the first pairing of the round, while the Macs
            // go on pairing.
            const bool paired = test::waitFor(
                [&] {
                    std::lock_guard lock(mu);
                    return !answered.empty();
                },
                30s);
            std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
            ::kill(agent.pid(), SIGKILL);
            const auto status = agent.waitExit(5s);
            stop = true;
            for (auto& mac : macs)
                mac.join();
            ASSERT_TRUE(paired) << "no Mac was paired\n" << agent.log();
            ASSERT_TRUE(status.has_value());
            ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << agent.log();
        }
        handedOut.insert(answered.begin(), answered.end());
        expectIntact(dir, handedOut, shortId);
        if (HasFailure())
            return;
    }
}

}  // namespace
}  // namespace qv
