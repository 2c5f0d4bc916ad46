// The real agent binary against hostile or clumsy peers: a host that keeps asking to pair,
// bytes that are no TLS or no protocol, and what its log may never show.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <regex>
#include <sstream>

#include "base/format.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/fake_compositor.h"
#include "tests/support/fake_zenity.h"
#include "tests/support/mac_client.h"
#include "tests/support/messages.h"
#include "tests/support/tls_by_hand.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeCompositor;
using test::MacClient;

constexpr uint16_t kAudioPort = 53842;
const std::string kNonce = "nonce-of-the-mac";  // 16 bytes

size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

size_t countStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
}

class AgentTrust : public testing::Test {
  protected:
    // Starts the agent and waits until both ports accept.
    void start() {
        agent.emplace(home.path());
        ASSERT_TRUE(agent->waitUntilListening()) << agent->log();
        ASSERT_TRUE(test::waitFor([] {
            return test::connectTcp("127.0.0.1", kAudioPort, 1s).ok();
        })) << agent->log();
        // The probe's own line, before any test counts lines.
        ASSERT_TRUE(agent->waitForPrefix("tls handshake from 127.0.0.1:")) << agent->log();
    }

    test::TempHome home;
    test::PrivateBus bus{home.path()};
    FakeCompositor compositor;
    test::FakeZenity zenity{home.path() / "fake", home.env()};
    std::optional<test::RunningAgent> agent;
};

TEST_F(AgentTrust, HostThatKeepsAskingToPairGetsOneDialogAndOneLogLine) {
    zenity.answer("1");
    start();
    for (int i = 0; i < 20; ++i) {
        auto mac = MacClient::connect("127.0.0.1", test::kControlPort);
        ASSERT_TRUE(mac.ok()) << mac.error();
        auto reply = (*mac)->pair("Pest", kNonce);
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(reply->reply, 'N') << i;
    }
    EXPECT_EQ(zenity.calls().size(), 1u);
    auto messages = agent->messages();
    EXPECT_EQ(countOf(messages, "pairing requests from 127.0.0.1 refused for 30 s"), 1u)
        << agent->log();
    EXPECT_EQ(countStartingWith(messages, "pairing request from \"Pest\" at "), 1u);
}

TEST_F(AgentTrust, LogShowsNoTokenNoKeyAndNoPairingCode) {
    zenity.answer("0");
    start();
    auto mac = MacClient::connect("127.0.0.1", test::kControlPort);
    ASSERT_TRUE(mac.ok()) << mac.error();
    auto paired = (*mac)->pair("Studio", kNonce);
    ASSERT_TRUE(paired.ok()) << paired.error();
    ASSERT_EQ(paired->reply, 'T');
    const std::string token = paired->token;
    const std::string code = (*mac)->pairingCode(kNonce);

    for (uint16_t port : {test::kControlPort, kAudioPort}) {
        auto again = MacClient::connect("127.0.0.1", port);
        ASSERT_TRUE(again.ok()) << again.error();
        auto answer = (*again)->authenticate(token);
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(*answer, 'Y') << port;
    }
    auto other = [&](size_t at) {
        std::string t = token;
        t[at] = t[at] == '0' ? '1' : '0';
        return t;
    };
    const std::vector<std::string> wrong = {other(0), other(63), token.substr(0, 63), token + "0",
                                            std::string(64, 'e')};
    for (const auto& presented : wrong) {
        auto stranger = MacClient::connect("127.0.0.1", test::kControlPort);
        ASSERT_TRUE(stranger.ok()) << stranger.error();
        auto answer = (*stranger)->authenticate(presented);
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(*answer, 'N');
        EXPECT_TRUE(
            agent->waitForMessage("refused unpaired Mac at " + (*stranger)->localAddress()));
    }

    // Everything the agent wrote, and every secret in the forms it could take there.
    const std::string log = agent->log();
    ASSERT_NE(log.find("paired with \"Studio\""), std::string::npos) << log;
    std::vector<std::pair<std::string, std::string>> secrets = {
        {"token", token},
        {"token's first half", token.substr(0, 32)},
        {"token's second half", token.substr(32)},
        {"pairing code", code},
        {"pairing code as shown", code.substr(0, 3) + " " + code.substr(3)},
        {"nonce", kNonce},
    };
    for (const auto& presented : wrong)
        secrets.push_back({"wrong token", presented});
    std::string upper = token;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    secrets.push_back({"token in upper case", upper});

    const std::string pem = test::readFile(home.configDir() / "quorvane" / "identity.pem");
    const std::string begin = "-----BEGIN EC PRIVATE KEY-----\n";
    const size_t keyStart = pem.find(begin);
    ASSERT_NE(keyStart, std::string::npos) << pem;
    const size_t keyEnd = pem.find("-----END EC PRIVATE KEY-----", keyStart);
    const std::string body = pem.substr(keyStart + begin.size(), keyEnd - keyStart - begin.size());
    std::string base64;
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
        secrets.push_back({"key PEM line", line});
        base64 += line;
    }
    std::string der(base64.size(), '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                 reinterpret_cast<const unsigned char*>(base64.data()),
                                 static_cast<int>(base64.size()));
    ASSERT_GT(length, 32);
    der.resize(static_cast<size_t>(length));
    const std::string derHex = hexString(der);
    // The ECPrivateKey's secret scalar follows its version (02 01 01) as an OCTET STRING.
    const size_t scalarAt = derHex.find(
        "020101"
        "0420");
    ASSERT_NE(scalarAt, std::string::npos) << derHex;
    const std::string scalar = derHex.substr(scalarAt + 10, 64);
    secrets.push_back({"private scalar", scalar});
    secrets.push_back({"private scalar's first half", scalar.substr(0, 32)});
    for (const auto& [what, secret] : secrets)
        EXPECT_EQ(log.find(secret), std::string::npos) << what << " " << secret << " in\n" << log;
}

TEST_F(AgentTrust, BadInputOnEitherPortLeavesAPairedMacServed) {
    test::writePairing(home.configDir());
    start();
    // Each case does its harm on one port and returns the log line that must follow (with
    // its peer address), or "" when nothing may be logged.
    struct Case {
        std::string what;
        std::function<Result<std::string>(uint16_t port)> run;
    };
    auto plain = [](const std::string& bytes) {
        return [bytes](uint16_t port) -> Result<std::string> {
            auto tcp = test::connectTcp("127.0.0.1", port);
            if (!tcp)
                return tcp.error();
            const std::string peer = localAddressOf(tcp->get());
            (void)::send(tcp->get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ::shutdown(tcp->get(), SHUT_WR);
            return "tls handshake from " + peer + " failed: ";
        };
    };
    auto request = [](const std::string& bytes, const std::string& reply, const std::string& line) {
        return [=](uint16_t port) -> Result<std::string> {
            auto mac = MacClient::connect("127.0.0.1", port);
            if (!mac)
                return mac.error();
            if (auto sent = (*mac)->send(bytes); !sent)
                return sent.error();
            auto answer = (*mac)->readUntilClosed();
            if (!answer)
                return answer.error();
            if (*answer != reply)
                return Error("reply " + quote(*answer) + ", not " + quote(reply));
            return line.empty() ? std::string() : line + (*mac)->localAddress();
        };
    };
    const std::string hello = test::TlsByHand().firstFlight();
    const std::vector<Case> cases = {
        {"plain text", plain("GET / HTTP/1.1\r\nHost: pc\r\n\r\n")},
        {"silence, then the end", plain("")},
        {"half a ClientHello", plain(hello.substr(0, hello.size() / 2))},
        {"TLS 1.2 only",
         [](uint16_t port) -> Result<std::string> {
             MacClient::Options old;
             old.maxTlsVersion = TLS1_2_VERSION;
             if (MacClient::connect("127.0.0.1", port, old).ok())
                 return Error("a TLS 1.2 handshake succeeded");
             return std::string("tls handshake from 127.0.0.1:");
         }},
        {"'A' with a 255-byte token",
         request("A\xff" + std::string(255, 'a'), "N", "refused unpaired Mac at ")},
        {"'A' with the paired token but one byte",
         request("A\x3f" + test::kPairedToken.substr(0, 63), "N", "refused unpaired Mac at ")},
        {"'P' with an empty name", request(std::string("P\x00\x10", 3) + kNonce, "", "")},
        {"'P' with a 15-byte nonce", request("P\x01x\x0f" + kNonce.substr(0, 15), "", "")},
        {"unknown request byte", request("Z", "", "")},
    };
    for (uint16_t port : {test::kControlPort, kAudioPort}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what + " on port " + std::to_string(port));
            const auto earlier = agent->messages();
            const auto before = earlier.size();
            auto line = c.run(port);
            ASSERT_TRUE(line.ok()) << line.error();
            if (!line->empty()) {
                const size_t seen = countStartingWith(earlier, *line);
                EXPECT_TRUE(test::waitFor([&] {
                    return countStartingWith(agent->messages(), *line) > seen;
                })) << *line
                    << "\n"
                    << agent->log();
            } else {
                // Closed silently: the next case's line is the next line.
                EXPECT_EQ(agent->messages().size(), before) << agent->log();
            }
        }
    }

    // Inside a control session: a clipboard message of 0xFFFFFFFF bytes, and a tag that is
    // not assigned, each end that session only.
    for (const auto& [bytes, line] : std::vector<std::pair<std::string, std::string>>{
             {test::bytes({'c', 0xFF, 0xFF, 0xFF, 0xFF}),
              "clipboard message: clipboard text too large (4294967295 bytes)"},
             {test::bytes({0x00, 'k'}), "unknown message tag 0x00, dropping connection"}}) {
        auto session = test::startMacSession("127.0.0.1");
        ASSERT_TRUE(session.ok()) << session.error();
        ASSERT_TRUE(session->mac->send(bytes).ok());
        EXPECT_TRUE(agent->waitForMessage(line)) << agent->log();
        EXPECT_TRUE(session->mac->readUntilClosed().ok());
    }

    // The paired Mac is served as before: it authenticates and its key press arrives.
    auto session = test::startMacSession("127.0.0.1");
    ASSERT_TRUE(session.ok()) << session.error() << agent->log();
    ASSERT_TRUE(session->mac->sendKeyboard(client::keyboardReport(0, {0x04})).ok());
    EXPECT_TRUE(compositor.waitForCall("NotifyKeyboardKeycode(30, true)", 10s)) << agent->log();
}

// The user's files at a real desk: a dotfiles manager keeps paired.json and identity.pem in
// a repository and links them into the configuration folder. The agent starts with the
// stored Mac and the linked key, and a Mac that pairs now is saved through the link.
TEST_F(AgentTrust, PairingsAndKeyKeptInADotfilesRepositoryAreUsedAndSavedThroughTheirLinks) {
    test::writePairing(home.configDir());
    const fs::path dir = home.configDir() / "quorvane";
    const fs::path dotfiles = home.path() / "dotfiles" / "quorvane";
    fs::create_directories(dotfiles);
    fs::permissions(dotfiles, fs::perms(0755));
    fs::rename(dir / "paired.json", dotfiles / "paired.json");
    fs::create_symlink("../../dotfiles/quorvane/paired.json", dir / "paired.json");
    // The key: made by a first start, then moved into the repository.
    const auto identityLine = [&] {
        for (const std::string& line : agent->messages()) {
            if (line.rfind("identity ", 0) == 0)
                return line;
        }
        return std::string();
    };
    start();
    const std::string shortId = identityLine();
    ASSERT_FALSE(shortId.empty()) << agent->log();
    agent.reset();
    fs::rename(dir / "identity.pem", dotfiles / "identity.pem");
    fs::create_symlink(dotfiles / "identity.pem", dir / "identity.pem");

    zenity.answer("0");  // Allow
    start();
    EXPECT_EQ(identityLine(), shortId) << agent->log();
    auto stored = test::connectAuthenticated("127.0.0.1", test::kControlPort, test::kPairedToken);
    ASSERT_TRUE(stored.ok()) << stored.error() << agent->log();
    stored->reset();
    auto mac = MacClient::connect("127.0.0.1", test::kControlPort);
    ASSERT_TRUE(mac.ok()) << mac.error();
    auto paired = (*mac)->pair("Laptop", kNonce);
    ASSERT_TRUE(paired.ok()) << paired.error();
    ASSERT_EQ(paired->reply, 'T') << agent->log();
    EXPECT_TRUE(agent->waitForMessage("paired with \"Laptop\"")) << agent->log();
    EXPECT_TRUE(fs::is_symlink(dir / "paired.json"));
    EXPECT_TRUE(fs::is_symlink(dir / "identity.pem"));
    EXPECT_EQ(test::readFile(dotfiles / "paired.json"),
              "{\"" + std::min(paired->token, test::kPairedToken) + "\":\"" +
                  (paired->token < test::kPairedToken ? "Laptop" : "Test Mac") + "\",\"" +
                  std::max(paired->token, test::kPairedToken) + "\":\"" +
                  (paired->token < test::kPairedToken ? "Test Mac" : "Laptop") + "\"}");
    auto again = test::connectAuthenticated("127.0.0.1", test::kControlPort, paired->token);
    EXPECT_TRUE(again.ok()) << again.error() << agent->log();
    EXPECT_EQ(countStartingWith(agent->messages(), "pairings not loaded"), 0u) << agent->log();
}

}  // namespace
}  // namespace qv
