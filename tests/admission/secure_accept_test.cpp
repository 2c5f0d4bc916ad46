#include "admission/secure_accept.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/log_testing.h"
#include "storage/paired_macs_testing.h"
#include "tests/admission/fixtures.h"
#include "tests/support/captured_log.h"
#include "tests/support/environment.h"
#include "tests/support/mac_client.h"
#include "tests/support/memory_stream.h"
#include "tests/support/tls_by_hand.h"
#include "tls/tls_stream.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::CapturedLog;
using test::FakeZenity;
using test::MacClient;
using test::SecureListener;
using test::TempHome;

const std::string kNonce = "0123456789abcdef";  // 16 bytes, the shortest allowed

// What the agent sent before it ended the connection ("<error>" when it did not end it).
std::string untilClosed(MacClient& mac) {
    // A timeout or a broken connection thus reads differently from an orderly end with nothing
    // sent, which gives the empty string.
    auto r = mac.readUntilClosed();
    return r.ok() ? *r : "<" + r.error().message() + ">";
}

TEST(PairingCode, IsSixDigitsFromTheFingerprintAndNonceWithLeadingZerosKept) {
    std::array<uint8_t, 32> counting{}, ones{};
    for (size_t i = 0; i < 32; ++i)
        counting[i] = static_cast<uint8_t>(i);
    ones.fill(0xFF);
    struct Case {
        const std::array<uint8_t, 32>& fingerprint;
        std::string nonce, code;
    };
    // The codes 043226 and 006262 would lose digits if they were printed as plain numbers. The
    // nonce of sixteen NUL bytes must be taken by its length, not up to the first zero.
    const Case cases[] = {
        {counting, "0123456789abcdef", "912776"},   {counting, std::string(16, '\0'), "301499"},
        {counting, "nonce-of-the-mac-1", "151311"}, {counting, "nonce-0000000012", "043226"},
        {ones, std::string(16, 'A'), "006262"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pairingCode(c.fingerprint, c.nonce), c.code) << c.nonce;
}

TEST(ReadShortString, ReadsLengthThenExactlyThatManyBytes) {
    struct Case {
        std::string input, value, error, rest;
    };
    // An input that ends where a read begins gives "EOF", as with length 2 and nothing after it;
    // one that ends inside the value gives "unexpected EOF", as with length 5 and two bytes. The
    // literals are split after the length because a hex escape would take a following "a" or "b"
    // as another digit, and inputs with a NUL need their size spelled out.
    const Case cases[] = {
        {std::string("\x03"
                     "abcX",
                     5),
         "abc", "", "X"},
        {std::string("\x00"
                     "X",
                     2),
         "", "", "X"},
        {"\xff" + std::string(255, 'z'), std::string(255, 'z'), "", ""},
        {"", "", "EOF", ""},
        {"\x05"
         "ab",
         "", "unexpected EOF", ""},
        {"\x02", "", "EOF", ""},
    };
    for (const auto& c : cases) {
        // Single-byte reads make the function gather the value over many calls instead of getting
        // it whole from the first one.
        test::MemoryStream stream(c.input, 1);  // one byte at a time
        auto r = readShortString(stream);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(*r, c.value);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
        }
        // Nothing beyond the string may be consumed, as the bytes after it belong to whatever is
        // read next from the same stream.
        EXPECT_EQ(stream.unread(), c.rest);
    }
}

class SecureAcceptTest : public ::testing::Test {
  protected:
    // The listener starts last because it accepts at once and refers to both the identity and the
    // store. The identity is copied into the member for the same reason: `made` ends with this
    // method.
    void SetUp() override {
        auto made = loadOrCreateIdentity();
        ASSERT_TRUE(made.ok()) << made.error();
        identity = *made;
        store = loadPairedMacs();
        listener.emplace(identity, *store);
    }
    // The release comes first because destroying the listener joins its connection threads, and
    // one of them may still be waiting for a held dialog.
    void TearDown() override {
        zenity.release("1");  // no dialog may outlive the test
        listener.reset();
    }

    // Returns a client that has completed the TLS handshake, or nullptr after recording the
    // failure. A fatal assertion cannot be used in a function that returns a value, so callers
    // must check the pointer before they use it.
    std::unique_ptr<MacClient> connect() {
        auto client = MacClient::connect("127.0.0.1", listener->port());
        EXPECT_TRUE(client.ok()) << client.error();
        return client.ok() ? std::move(*client) : nullptr;
    }

    TempHome home;
    CapturedLog logs;
    FakeZenity zenity{home.path() / "fake", home.env()};
    Identity identity;
    std::unique_ptr<PairedMacs> store;
    std::optional<SecureListener> listener;
};

TEST_F(SecureAcceptTest, PairedMacGetsOneYAndItsConnectionGoesToTheCaller) {
    auto token = store->add("Studio");
    ASSERT_TRUE(token.ok());
    auto mac = connect();
    ASSERT_TRUE(mac);
    // A short wait is enough to see that the agent stays silent, and the timeout here is the
    // expected outcome. The longer limit is restored before the real exchange, which must not fail
    // on a slow machine.
    mac->setTimeout(200ms);
    auto early = mac->readRecord();
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().message(), "timeout") << "nothing comes before the request";
    mac->setTimeout(10s);
    auto answer = mac->authenticate(*token);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, 'Y');

    auto accepted = listener->next();
    ASSERT_TRUE(accepted.has_value());
    std::shared_ptr<Stream> stream = *accepted;
    ASSERT_TRUE(stream);
    auto* tls = dynamic_cast<TlsStream*>(stream.get());
    ASSERT_NE(tls, nullptr);
    // The time limit on handshake and request must not stay on a stream that was handed over, or
    // an idle but authenticated connection would be cut later.
    EXPECT_FALSE(tls->deadline().has_value());
    EXPECT_EQ(stream->peerAddress(), mac->localAddress());

    // The next bytes belong to the channel's own protocol, both ways.
    ASSERT_TRUE(mac->sendKeyboard({0x02, 0, 0x04, 0, 0, 0, 0}).ok());
    // Eight bytes are expected: the letter k and the seven bytes sent above. Receiving them whole
    // and first shows that the accept read nothing past the end of its own request.
    uint8_t report[8];
    ASSERT_TRUE(readExact(*stream, report).ok());
    EXPECT_EQ(std::string(report, report + 8), std::string("k\x02\x00\x04\x00\x00\x00\x00", 8));
    // The two sizes follow the first byte with their high byte first: 0x0780 is 7 * 256 + 128 =
    // 1920, and 0x0438 is 4 * 256 + 56 = 1080.
    const uint8_t size[] = {0x68, 0x07, 0x80, 0x04, 0x38};
    ASSERT_TRUE(stream->write(size).ok());
    auto screen = mac->readScreenSize();
    ASSERT_TRUE(screen.ok()) << screen.error();
    EXPECT_EQ(screen->width, 1920);
    EXPECT_EQ(screen->height, 1080);
    stream->close();
    EXPECT_EQ(untilClosed(*mac), "");
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(SecureAcceptTest, UnknownShortOrCutTokensAreRefusedWithN) {
    // The listener has to go before the store is replaced, since it holds a reference to the old
    // one. The file is written by hand because add() makes its tokens itself and so cannot be
    // asked for an empty or a three-byte one; both are keys in the file and must be refused all
    // the same.
    listener.reset();
    std::ofstream(PairedMacsAccess::path(*store)) << "{\"abc\":\"Short\",\"\":\"Empty\"}";
    store = loadPairedMacs();
    listener.emplace(identity, *store);
    auto good = store->add("Studio");
    ASSERT_TRUE(good.ok());

    struct Case {
        const char* what;
        std::string request;
        bool cutShort;
    };
    // The byte after the A is the token's length: 0x40 is 64, 0x3f is 63, and 0xff is 255, made up
    // of the 64 stored characters and 191 zeros. The near misses show that neither a prefix of a
    // stored token nor a longer text that begins with one is accepted.
    const Case cases[] = {
        {"unknown token", "A\x40" + std::string(64, 'f'), false},
        {"empty token", std::string("A\x00", 2), false},
        {"stored but short",
         "A\x03"
         "abc",
         false},
        {"31 bytes", "A\x1f" + std::string(31, 'f'), false},
        {"32 unknown bytes", "A\x20" + std::string(32, 'f'), false},
        {"the stored token but its last byte", "A\x3f" + good->substr(0, 63), false},
        {"255 bytes starting with the stored token", "A\xff" + *good + std::string(191, '0'),
         false},
        {"token cut short", "A\x40" + good->substr(0, 20), true},
        {"length byte missing", "A", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CapturedLog lines;
        auto mac = connect();
        ASSERT_TRUE(mac);
        ASSERT_TRUE(mac->send(c.request).ok());
        // Ending the sending side tells the accept that no more bytes will come; otherwise it
        // would wait for the rest until its time limit. The reply can still be read, as the other
        // direction stays open.
        if (c.cutShort)
            mac->closeWrite();
        auto reply = mac->readUntilClosed();
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(*reply, "N");
        auto result = listener->next();
        // Two levels are checked: the optional says that the accept has finished in time, and the
        // null pointer inside says that it refused the connection.
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, nullptr);
        EXPECT_EQ(lines.lines(),
                  std::vector<std::string>{"refused unpaired Mac at " + mac->localAddress()});
    }
}

TEST_F(SecureAcceptTest, AllowedPairingHandsOutATokenThatAuthenticatesOnBothPorts) {
    // This listener shares the identity and the store with the first but has its own cool-downs
    // and counts. A token handed out by one must be accepted by the other through the store alone.
    SecureListener audioPort(identity, *store);
    auto mac = connect();
    ASSERT_TRUE(mac);
    auto paired = mac->pair("Studio", kNonce);
    ASSERT_TRUE(paired.ok()) << paired.error();
    EXPECT_EQ(paired->reply, 'T');
    EXPECT_TRUE(std::regex_match(paired->token, std::regex("[0-9a-f]{64}"))) << paired->token;
    EXPECT_EQ(untilClosed(*mac), "") << "the pairing connection ends";
    // A pairing gives the caller no stream even when it succeeds: the Mac has to connect again and
    // present its new token.
    ASSERT_EQ(listener->next(), std::optional<std::shared_ptr<Stream>>(nullptr));

    // The dialog showed the code the Mac computes from the certificate it received.
    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The client works the code out from the certificate it was shown, so a match with the agent's
    // own fingerprint means that both ends saw the same certificate.
    const std::string code = mac->pairingCode(kNonce);
    EXPECT_EQ(code, pairingCode(identity.fingerprint, kNonce));
    // The dialog shows the six digits as two groups of three, so 043226 would read "043 226".
    EXPECT_NE(
        calls[0].args[2].find("<big><b>" + code.substr(0, 3) + " " + code.substr(3) + "</b></big>"),
        std::string::npos)
        << calls[0].args[2];
    EXPECT_NE(calls[0].args[2].find("\u201cStudio\u201d"), std::string::npos);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"pairing request from \"Studio\" at " + mac->localAddress(),
                                        "paired with \"Studio\""}));
    EXPECT_TRUE(PairedMacsAccess::isPaired(*store, paired->token));

    for (uint16_t port : {listener->port(), audioPort.port()}) {
        auto again = MacClient::connect("127.0.0.1", port);
        ASSERT_TRUE(again.ok()) << again.error();
        auto answer = (*again)->authenticate(paired->token);
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(*answer, 'Y') << port;
    }
}

TEST_F(SecureAcceptTest, LongestNameOfBrokenUtf8AndMarkupPairsAndIsShownHarmlessly) {
    // 255 bytes: markup, bytes that are no UTF-8, a NUL, a line break and a backslash.
    std::string name = "<b>&amp;</b>\xff\xfe\xc3(\x80";
    // The explicit size of 5 keeps the leading NUL, at which a plain literal would end.
    name += std::string("\0\n\\'\"", 5);
    // Each round adds five bytes, ending in a UTF-8 sequence that lacks its last byte. The loop
    // may overshoot, so the name is then cut to exactly 255 bytes, the most that a single length
    // byte can announce.
    while (name.size() < 255)
        name += "<i>\xe2\x82";
    name.resize(255);
    auto mac = connect();
    ASSERT_TRUE(mac);
    auto paired = mac->pair(name, kNonce);
    ASSERT_TRUE(paired.ok()) << paired.error();
    EXPECT_EQ(paired->reply, 'T');
    EXPECT_EQ(untilClosed(*mac), "") << "the pairing connection ends";

    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::string& text = calls[0].args[2];
    // The name's raw bytes cannot be passed on as they are: the dialog's text as a whole has to be
    // valid UTF-8, whatever the Mac sent.
    EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) << text;
    EXPECT_EQ(text.find("<b>&amp;"), std::string::npos) << "markup of the name is escaped";
    EXPECT_EQ(text.find("<i>"), std::string::npos);
    // The search for a line break stops where the name ends, because the dialog's own text may
    // contain breaks after it.
    const size_t nameEnd = text.find("\u201d wants");
    ASSERT_NE(nameEnd, std::string::npos);
    EXPECT_EQ(text.substr(0, nameEnd).find('\n'), std::string::npos) << "no line break";
    const std::string code = pairingCode(identity.fingerprint, kNonce);
    EXPECT_NE(text.find("<big><b>" + code.substr(0, 3) + " " + code.substr(3) + "</b></big>"),
              std::string::npos);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"pairing request from " + quote(name) +
                                                          " at " + mac->localAddress(),
                                                      "paired with " + quote(name)}));
    // Stored as given; the file stays valid JSON.
    EXPECT_EQ(store->names(), std::vector<std::string>{name});
    // With exceptions turned off, a file that is not valid JSON gives a discarded value, which
    // fails the check for an object below instead of throwing.
    auto file =
        nlohmann::json::parse(test::readFile(PairedMacsAccess::path(*store)), nullptr, false);
    ASSERT_TRUE(file.is_object());
    EXPECT_TRUE(file.contains(paired->token));
}

TEST_F(SecureAcceptTest, TokenReplyIsOneWriteOf66Bytes) {
    auto mac = connect();
    ASSERT_TRUE(mac);
    // The length bytes are 6 for the name and 0x10, that is 16, for the nonce. The request is sent
    // by hand so that the reply can be read as a raw record.
    std::string request =
        "P\x06"
        "Studio\x10" +
        kNonce;
    ASSERT_TRUE(mac->send(request).ok());
    auto record = mac->readRecord();
    ASSERT_TRUE(record.ok()) << record.error();
    // The 66 bytes are the letter T, the length byte 0x40 and 64 characters of token. A reply sent
    // in several writes would arrive as several records, and the first would be shorter than this.
    ASSERT_EQ(record->size(), 66u);
    EXPECT_EQ((*record)[0], 'T');
    EXPECT_EQ((*record)[1], '\x40');
    EXPECT_TRUE(PairedMacsAccess::isPaired(*store, record->substr(2)));
}

TEST_F(SecureAcceptTest, MalformedPairingRequestsCloseWithoutReplyOrDialog) {
    struct Case {
        const char* what;
        std::string request;
        bool cutShort;
    };
    // Unlike a refused token, which is answered with N, these requests get no reply at all. The
    // nonce of 15 bytes is one short of the minimum, and the Y is a byte that the agent sends but
    // does not accept.
    const Case cases[] = {
        {"empty name", std::string("P\x00\x10", 3) + kNonce, false},
        {"nonce of 15 bytes",
         "P\x06"
         "Studio\x0f" +
             kNonce.substr(0, 15),
         false},
        {"empty nonce",
         std::string("P\x06"
                     "Studio\x00",
                     9),
         false},
        {"name cut short",
         "P\x06"
         "Stu",
         true},
        {"nonce cut short",
         "P\x06"
         "Studio\x10" +
             kNonce.substr(0, 4),
         true},
        {"unknown request byte",
         "X\x06"
         "Studio",
         false},
        {"handshake byte of the agent", "Y", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto mac = connect();
        ASSERT_TRUE(mac);
        ASSERT_TRUE(mac->send(c.request).ok());
        if (c.cutShort)
            mac->closeWrite();
        auto reply = mac->readUntilClosed();
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(*reply, "");
        ASSERT_EQ(listener->next(), std::optional<std::shared_ptr<Stream>>(nullptr));
    }
    // The checks run once after all the cases, so that a dialog, a log line or a stored name left
    // by any of them would show.
    EXPECT_TRUE(zenity.calls().empty());
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(store->names().empty());
}

TEST_F(SecureAcceptTest, PairingThatIsNotAllowedOrNotSavedIsAnsweredN) {
    struct Case {
        const char* what;
        std::string status;  // the dialog's exit status
        bool programMissing, saveFails;
        std::vector<std::string> lines;  // how the lines after the request's own begin
    };
    const std::string cooledDown = "pairing requests from 127.0.0.1 refused for 30 s";
    // A dialog that was refused, timed out or could not open is followed by a cool-down. A pairing
    // that the user allowed but that could not be saved is answered N as well, yet leaves no
    // cool-down line.
    const Case cases[] = {
        {"Don't Allow", "1", false, false, {cooledDown}},
        {"timed out", "5", false, false, {cooledDown}},
        {"dialog program missing",
         "0",
         true,
         false,
         {"pairing dialog could not open: start zenity: No such file or directory", cooledDown}},
        {"allowed but not saved", "0", false, true, {"saving pairing failed: open "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Emplacing destroys the old listener before it builds the new one, and with it goes the
        // cool-down table that the old one owned. Otherwise the 30 s after the first refusal would
        // keep the next case from getting its dialog.
        listener.emplace(identity, *store);  // no cool-down left by the case before
        CapturedLog lines;
        zenity.answer(c.status);
        test::ScopedEnv env;
        // The home directory itself holds no program named zenity, so the start fails. The changed
        // path must end with the round, because the last case needs the dialog again.
        if (c.programMissing)
            env.set("PATH", home.path().string());
        // A directory where the file goes: the new file cannot replace it.
        if (c.saveFails)
            fs::create_directories(PairedMacsAccess::path(*store));
        auto mac = connect();
        ASSERT_TRUE(mac);
        auto paired = mac->pair("Studio", kNonce);
        ASSERT_TRUE(paired.ok()) << paired.error();
        EXPECT_EQ(paired->reply, 'N');
        EXPECT_EQ(untilClosed(*mac), "");
        ASSERT_EQ(listener->next(), std::optional<std::shared_ptr<Stream>>(nullptr));

        auto logged = lines.lines();
        // The extra one is the line about the request itself. The count is asserted before the
        // lines are indexed.
        ASSERT_EQ(logged.size(), 1 + c.lines.size()) << testing::PrintToString(logged);
        EXPECT_EQ(logged[0], "pairing request from \"Studio\" at " + mac->localAddress());
        // Searching backwards from position 0 finds a match only at the very start, which makes
        // this a test for a prefix. Lines are compared that way because the message about a failed
        // save goes on with details that are not fixed here.
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(logged[1 + i].rfind(c.lines[i], 0), 0u) << logged[1 + i];
        if (c.saveFails) {
            fs::remove(PairedMacsAccess::path(*store));
        } else {
            EXPECT_TRUE(store->names().empty());
        }
    }
}

TEST_F(SecureAcceptTest, SecondPairingRequestDuringADialogIsAnsweredNAtOnce) {
    // The dialog now stays open until release() gives its answer, which leaves time for a second
    // request to arrive meanwhile.
    zenity.hold();
    auto first = connect();
    ASSERT_TRUE(first);
    first->setTimeout(30s);
    // pair() waits for the reply, so it needs a thread of its own while the dialog is held. If an
    // assertion below fails, the future's destructor waits for that thread, and the client's
    // timeout of 30 s bounds the wait.
    auto firstReply = std::async(std::launch::async, [&] { return first->pair("First", kNonce); });
    // The first dialog has to be open before the second Mac asks; otherwise the second one might
    // get the dialog.
    ASSERT_TRUE(zenity.waitForCalls(1));

    auto second = connect();
    ASSERT_TRUE(second);
    auto secondReply = second->pair("Second", kNonce);
    ASSERT_TRUE(secondReply.ok()) << secondReply.error();
    EXPECT_EQ(secondReply->reply, 'N');
    EXPECT_EQ(zenity.calls().size(), 1u) << "no second dialog";
    // The first request is still waiting, so refusing the second has not ended or answered its
    // dialog.
    EXPECT_EQ(firstReply.wait_for(0ms), std::future_status::timeout);

    zenity.release("0");
    auto firstResult = firstReply.get();
    ASSERT_TRUE(firstResult.ok()) << firstResult.error();
    EXPECT_EQ(firstResult->reply, 'T');
    // The client can have its token before the agent writes this line, so the line is waited for.
    EXPECT_TRUE(logs.waitForLine("paired with \"First\""));
    auto logged = logs.lines();
    // Lines of the two connections come from different threads. The line is therefore counted
    // wherever it stands instead of being expected at a fixed place.
    EXPECT_EQ(std::count(logged.begin(), logged.end(),
                         "pairing request from \"Second\" at " + second->localAddress()),
              1);
    EXPECT_EQ(store->names(), std::vector<std::string>{"First"});
}

// Anyone can ask again and again while another host's dialog is open, each time with a name
// that escapes to a kilobyte: only the first few requests of an address are logged in its
// minute, then one line counts the rest; none opens a dialog or starts a cool-down.
TEST_F(SecureAcceptTest, PairingRequestsWhileADialogIsOpenAreLoggedAFewTimesAnAddressThenCounted) {
    listener.reset();
    // Four lines are allowed per address, and the limit's minute is shortened to 10 s so that the
    // case need not wait a full one for the summary.
    listener.emplace(identity, *store, nullptr,
                     StrangerLogLimits{.perSource = 4, .minute = std::chrono::seconds(10)});
    zenity.hold();
    auto first = connect();
    ASSERT_TRUE(first);
    first->setTimeout(60s);
    auto firstReply = std::async(std::launch::async, [&] { return first->pair("First", kNonce); });
    ASSERT_TRUE(zenity.waitForCalls(1));

    // Each byte is logged as four characters, so the 255 bytes of the name become 1020.
    const std::string name(255, '\x01');  // each byte logs as \x01
    const int requests = 40;
    size_t bytes = 0;
    for (int i = 0; i < requests; ++i) {
        SCOPED_TRACE(i);
        auto mac = connect();
        ASSERT_TRUE(mac);
        auto reply = mac->pair(name, kNonce);
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(reply->reply, 'N');
    }
    // Four of the 40 requests are logged one by one, so the summary has to count 36. Its text
    // still speaks of a minute although the period was shortened.
    const std::string summary = std::to_string(requests - 4) +
                                " more pairing requests from 127.0.0.1 refused in the last "
                                "minute: a dialog was open";
    // The summary comes when the period of 10 s is over, so the wait has to be longer than that.
    EXPECT_TRUE(logs.waitForLine(summary, 1, 30s)) << testing::PrintToString(logs.lines());
    const auto asked = logs.linesStartingWith("pairing request from " + quote(name) + " at ");
    EXPECT_EQ(asked.size(), 4u);
    for (const auto& line : logs.lines())
        bytes += formatLogLine(0, line).size();
    EXPECT_LE(bytes, 64u * 1024) << "bytes logged";
    EXPECT_EQ(zenity.calls().size(), 1u) << "no second dialog";

    zenity.release("0");
    auto firstResult = firstReply.get();
    ASSERT_TRUE(firstResult.ok()) << firstResult.error();
    EXPECT_EQ(firstResult->reply, 'T');
    // No cool-down: the same address gets a dialog once the first has gone.
    auto again = connect();
    // If one of the 40 refusals had started a cool-down, this request would be answered without a
    // dialog, and the wait for a second call would fail.
    ASSERT_TRUE(again);
    again->setTimeout(60s);
    auto againReply = std::async(std::launch::async, [&] { return again->pair("Again", kNonce); });
    EXPECT_TRUE(zenity.waitForCalls(2));
    zenity.release("1");
    auto reply = againReply.get();
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->reply, 'N');
}

// Whatever is logged about a connection that did not authenticate, it has left the count of
// strangers first: a slow log never holds a place that the accepting thread waits for.
TEST_F(SecureAcceptTest, EveryLineAboutAStrangerComesAfterItLeftTheCount) {
    std::mutex mu;
    std::vector<std::pair<std::string, size_t>> seen;  // each line, and the count then
    // Taken from the present listener, so the reference holds only as long as that listener is not
    // replaced.
    StrangerLimit& strangers = listener->strangers();
    // The observer runs on whichever thread logs, so the list needs the mutex. The count is read
    // at the moment of logging, which catches a line written while its connection still holds a
    // place.
    setLogObserver([&](const std::string& line) {
        const size_t count = strangers.count();
        std::lock_guard lock(mu);
        seen.emplace_back(line, count);
    });
    zenity.hold();
    auto first = connect();
    ASSERT_TRUE(first);
    first->setTimeout(60s);
    auto firstReply = std::async(std::launch::async, [&] { return first->pair("First", kNonce); });
    // From here on the first Mac waits in its dialog. The lines below must still see a count of 0,
    // so a connection waiting for the user's answer holds no place among the strangers either.
    ASSERT_TRUE(zenity.waitForCalls(1));

    auto garbage = test::connectTcp("127.0.0.1", listener->port());
    ASSERT_TRUE(garbage.ok());
    const std::string http = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(garbage->get(), http.data(), http.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(http.size()));
    // Waiting for the result before the next client connects keeps the strangers apart: one still
    // in its handshake would be counted when another's line is logged, and the zero expected below
    // would not hold.
    ASSERT_EQ(listener->next(), std::optional<std::shared_ptr<Stream>>(nullptr));
    auto unpaired = connect();
    ASSERT_TRUE(unpaired);
    ASSERT_TRUE(unpaired->send("A\x01x").ok());
    EXPECT_EQ(untilClosed(*unpaired), "N");
    ASSERT_EQ(listener->next(), std::optional<std::shared_ptr<Stream>>(nullptr));
    auto second = connect();
    ASSERT_TRUE(second);
    auto secondReply = second->pair("Second", kNonce);
    ASSERT_TRUE(secondReply.ok()) << secondReply.error();
    EXPECT_EQ(secondReply->reply, 'N');
    ASSERT_EQ(listener->next(), std::optional<std::shared_ptr<Stream>>(nullptr));
    zenity.release("1");
    ASSERT_TRUE(firstReply.get().ok());
    // The observer refers to variables of this case, so it has to be removed before they go out of
    // scope.
    setLogObserver(nullptr);

    std::lock_guard lock(mu);
    std::vector<std::string> starts;
    for (const auto& [line, count] : seen) {
        // Cuts a line down to its fixed beginning. The line about "First" loses its address at "
        // at " and then its name at " from ", leaving "pairing request"; "refused unpaired Mac"
        // has no " from " and stays whole after the first cut.
        starts.push_back(line.substr(0, line.find(" at ")).substr(0, line.find(" from ")));
        EXPECT_EQ(count, 0u) << "logged while counted: " << line;
    }
    // The last entry is the cool-down that follows the refusal of the first Mac. The second Mac
    // adds its request line but no cool-down, as it was turned away because a dialog was open.
    EXPECT_EQ(starts,
              (std::vector<std::string>{"pairing request", "tls handshake", "refused unpaired Mac",
                                        "pairing request", "pairing requests"}))
        << testing::PrintToString(seen);
}

// A dialog whose program is missing fails at once, so a host could ask again and again, and
// each request would log itself and the failure: it cools the host down like a refusal.
TEST_F(SecureAcceptTest, HostThatKeepsAskingAfterARefusalOrAFailedDialogIsAskedOnce) {
    struct Case {
        const char* what;
        bool programMissing;
        std::vector<std::string> lines;  // after the first request's own
        size_t dialogs;
    };
    const std::string cooledDown = "pairing requests from 127.0.0.1 refused for 30 s";
    // In both cases the first request alone produces log lines. The other nineteen fall into its
    // 30 s and are answered N without a dialog and without a line.
    const Case cases[] = {
        {"Don't Allow", false, {cooledDown}, 1},
        {"dialog program missing",
         true,
         {"pairing dialog could not open: start zenity: No such file or directory", cooledDown},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        listener.emplace(identity, *store);  // no cool-down left by the case before
        CapturedLog lines;
        zenity.answer("1");
        const size_t dialogsBefore = zenity.calls().size();
        test::ScopedEnv env;
        if (c.programMissing)
            env.set("PATH", home.path().string());
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE(i);
            auto mac = connect();
            ASSERT_TRUE(mac);
            auto paired = mac->pair("Pest " + std::to_string(i), kNonce);
            ASSERT_TRUE(paired.ok()) << paired.error();
            EXPECT_EQ(paired->reply, 'N');
            EXPECT_EQ(untilClosed(*mac), "");
            ASSERT_EQ(listener->next(), std::optional<std::shared_ptr<Stream>>(nullptr));
        }
        EXPECT_EQ(zenity.calls().size() - dialogsBefore, c.dialogs);
        auto logged = lines.lines();
        ASSERT_EQ(logged.size(), 1 + c.lines.size()) << testing::PrintToString(logged);
        // The client of the first round is gone by now and its port with it, so the line is
        // compared up to the colon before the port.
        EXPECT_EQ(logged[0].rfind("pairing request from \"Pest 0\" at 127.0.0.1:", 0), 0u);
        EXPECT_EQ(std::vector(logged.begin() + 1, logged.end()), c.lines);
        EXPECT_TRUE(store->names().empty());
    }
}

// The host's cool-down doubles with each refusal; the third refusal within ten minutes also
// pauses every address for five minutes, beyond the host's own cool-down; a pairing ends
// both.
TEST_F(SecureAcceptTest, CoolDownAndPauseDoubleAndEndWithAPairing) {
    // The accept reads the time on the listener's connection threads while this thread changes it,
    // hence the atomic.
    std::atomic<int64_t> seconds{0};
    PairingCoolDown coolDown(
        [&] { return PairingCoolDown::Clock::time_point(std::chrono::seconds(seconds.load())); });
    listener.emplace(identity, *store, &coolDown);
    struct Step {
        int64_t at;          // seconds on the table's clock
        const char* status;  // the dialog's answer; nullptr: no dialog expected
        char reply;
        std::vector<std::string> lines;  // the log lines after the request's own, if any
    };
    const std::string paused =
        "pairing requests from every address paused for 300 s after 3 refused dialogs";
    // The refusal at 0 s holds until 30 s, the one at 30 s until 90 s, and the one at 90 s until
    // 210 s. That last one is also the third within ten minutes and pauses all addresses until 390
    // s. The pairing at 390 s clears both, so the refusal at 391 s starts again at 30 s and brings
    // no pause, although the older refusals are less than ten minutes old.
    const Step steps[] = {
        {0, "1", 'N', {"pairing requests from 127.0.0.1 refused for 30 s"}},
        {29, nullptr, 'N', {}},
        {30, "5", 'N', {"pairing requests from 127.0.0.1 refused for 60 s"}},
        {89, nullptr, 'N', {}},
        {90, "1", 'N', {"pairing requests from 127.0.0.1 refused for 120 s", paused}},
        {389, nullptr, 'N', {}},  // the host's cool-down is over, the pause is not
        {390, "0", 'T', {"paired with \"Studio\""}},
        {391, "1", 'N', {"pairing requests from 127.0.0.1 refused for 30 s"}},
    };
    size_t dialogs = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        seconds = step.at;
        CapturedLog lines;
        if (step.status != nullptr) {
            zenity.answer(step.status);
            ++dialogs;
        }
        auto mac = connect();
        ASSERT_TRUE(mac);
        auto paired = mac->pair("Studio", kNonce);
        ASSERT_TRUE(paired.ok()) << paired.error();
        EXPECT_EQ(paired->reply, step.reply);
        ASSERT_EQ(listener->next(), std::optional<std::shared_ptr<Stream>>(nullptr));
        // The total so far is compared: a dialog opened in a step that expects none would raise
        // it.
        EXPECT_EQ(zenity.calls().size(), dialogs);
        std::vector<std::string> expected;
        // A step without lines expects an empty log: a request turned away by a cool-down or a
        // pause does not even log itself.
        if (!step.lines.empty()) {
            expected = {"pairing request from \"Studio\" at " + mac->localAddress()};
            expected.insert(expected.end(), step.lines.begin(), step.lines.end());
        }
        EXPECT_EQ(lines.lines(), expected);
    }
}

// A token is stored only for a Mac that got it: one that left while the dialog was open
// leaves nothing behind, however the user answers.
TEST_F(SecureAcceptTest, MacThatLeavesDuringTheDialogIsNotPaired) {
    zenity.hold();
    {
        auto mac = connect();
        ASSERT_TRUE(mac);
        // The request is sent by hand because pair() would wait for the reply, and this Mac has to
        // leave before there is one.
        ASSERT_TRUE(mac->send("P\x07"
                              "Leaving\x10" +
                              kNonce)
                        .ok());
        // Leaving earlier would end the connection before the dialog is open, which is a different
        // path from the one tested here.
        ASSERT_TRUE(zenity.waitForCalls(1));
    }  // the Mac goes away
    zenity.release("0");
    EXPECT_TRUE(logs.waitForLine(
        "pairing with \"Leaving\" did not complete: the Mac left during the dialog"));
    ASSERT_EQ(listener->next(), std::optional<std::shared_ptr<Stream>>(nullptr));
    EXPECT_EQ(logs.count("paired with \"Leaving\""), 0u);
    EXPECT_TRUE(store->names().empty());
    // The file must not exist at all: the agent may not save the pairing first and take it back
    // afterwards when the Mac is already known to be gone.
    EXPECT_FALSE(fs::exists(PairedMacsAccess::path(*store)));
}

// The Mac was still there when the user allowed it, but the 'T' reply could not be written:
// the new pairing is taken back, on disk too, and the earlier ones stay.
TEST_F(SecureAcceptTest, APairingWhoseTokenCouldNotBeSentIsTakenBack) {
    auto earlier = store->add("Earlier");
    ASSERT_TRUE(earlier.ok()) << earlier.error();
    // The first piece is the request. The second gives the stream more to read after it, so that
    // the Mac does not look gone when the dialog is answered and the accept goes on to the failing
    // write.
    test::MemoryStream stream(
        std::deque<std::string>{"P\x06"
                                "Studio\x10" +
                                    kNonce,
                                "still there"});
    stream.failWrites(Error::fromErrno("write", EPIPE));
    PairingCoolDown coolDown;
    CapturedLog lines;
    StrangerLog strangers({}, StrangerLog::Clock::now, false);
    // The request is answered directly, without a listener or TLS, so that the write can be made
    // to fail at the exact point. The dialog is replaced by a function that calls the hook it is
    // given and allows the pairing at once.
    const RequestOutcome outcome = answerRequest(
        stream, "192.0.2.7:50123", identity.fingerprint, *store, coolDown,
        [](const std::string&, const std::string&, const std::function<void()>& opening) {
            opening();
            return DialogAnswer::Allowed;
        },
        [] {}, strangers);
    EXPECT_EQ(outcome, RequestOutcome::Ended);
    EXPECT_EQ(store->names(), std::vector<std::string>{"Earlier"});
    // Loading the store afresh shows what is on disk: a removal made only in memory would bring
    // "Studio" back here.
    auto reloaded = loadPairedMacs();
    EXPECT_EQ(reloaded->names(), std::vector<std::string>{"Earlier"});
    EXPECT_TRUE(PairedMacsAccess::isPaired(*reloaded, *earlier));
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                                 "pairing request from \"Studio\" at 192.0.2.7:50123",
                                 "pairing with \"Studio\" did not complete: write: Broken pipe"}));
}

TEST_F(SecureAcceptTest, ClientsWithoutTls13FailTheHandshakeWithALogLine) {
    // The openssl program offering only TLS 1.2.
    auto s12 = test::runCommand({"openssl", "s_client", "-connect",
                                 "127.0.0.1:" + std::to_string(listener->port()), "-tls1_2"});
    EXPECT_NE(s12.exitStatus, 0);
    // Each client's result is taken before the next one connects, so the three log lines stand in
    // the order of the clients and can be checked by position.
    ASSERT_EQ(listener->next(), std::optional<std::shared_ptr<Stream>>(nullptr));
    // The Mac client limited to TLS 1.2.
    MacClient::Options old;
    old.maxTlsVersion = TLS1_2_VERSION;
    auto mac = MacClient::connect("127.0.0.1", listener->port(), old);
    EXPECT_FALSE(mac.ok());
    ASSERT_EQ(listener->next(), std::optional<std::shared_ptr<Stream>>(nullptr));
    // A plain-text client.
    auto plain = test::connectTcp("127.0.0.1", listener->port());
    ASSERT_TRUE(plain.ok());
    const std::string plainPeer = localAddressOf(plain->get());
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(plain->get(), get.data(), get.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(get.size()));
    ASSERT_EQ(listener->next(), std::optional<std::shared_ptr<Stream>>(nullptr));
    // An orderly end gives 0 and a reset gives -1; either is accepted, but a byte of data is not.
    char byte;
    EXPECT_LE(::recv(plain->get(), &byte, 1, 0), 0) << "closed";

    auto logged = logs.lines();
    ASSERT_EQ(logged.size(), 3u);
    // Every line needs a reason after "tls: ", whose wording is left open; below, only the first
    // client's reason is looked at more closely.
    const std::regex line("tls handshake from 127\\.0\\.0\\.1:[0-9]+ failed: tls: .+");
    for (const auto& l : logged)
        EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_NE(logged[0].find("unsupported protocol"), std::string::npos) << logged[0];
    EXPECT_EQ(logged[2].rfind("tls handshake from " + plainPeer + " failed: ", 0), 0u) << logged[2];
}

TEST_F(SecureAcceptTest, HandshakeCutAnywhereIsLoggedAndClosed) {
    // Every cut has its own line here: hundreds from one address, beyond the few a flood gets.
    listener.reset();
    listener.emplace(identity, *store, nullptr,
                     StrangerLogLimits{.perSource = SIZE_MAX / 2, .total = SIZE_MAX / 2});
    struct Case {
        std::string what;
        size_t helloBytes;   // of the ClientHello, sent before anything else
        long finishedBytes;  // of the client's second flight; -1: not waited for
    };
    // A throwaway client measures the ClientHello, so that there is one case for each length from
    // nothing up to one byte short of the whole.
    const size_t helloSize = test::TlsByHand().firstFlight().size();
    ASSERT_GT(helloSize, 9u);
    std::vector<Case> cases;
    for (size_t n = 0; n < helloSize; ++n)
        cases.push_back({"ClientHello cut after " + std::to_string(n) + " bytes", n, -1});
    cases.push_back({"whole ClientHello, then nothing", helloSize, 0});
    // The second flight's length is known only once the handshake is under way. The values -2 and
    // -3 therefore stand for half of it and for all but its last byte, and are turned into byte
    // counts below.
    cases.push_back({"second flight cut after its record header", helloSize, 5});
    cases.push_back({"second flight cut half-way", helloSize, -2});
    cases.push_back({"second flight one byte short", helloSize, -3});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CapturedLog lines;
        // A new client is made for each case, as its TLS state belongs to a single handshake.
        test::TlsByHand client;
        const std::string hello = client.firstFlight();
        auto tcp = test::connectTcp("127.0.0.1", listener->port());
        ASSERT_TRUE(tcp.ok()) << tcp.error();
        const std::string peer = localAddressOf(tcp->get());
        ASSERT_EQ(::send(tcp->get(), hello.data(), c.helloBytes, MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.helloBytes));
        // A cut ClientHello gets no answer from which the client could build its second flight, so
        // those cases skip this step.
        if (c.finishedBytes != -1) {
            auto second = client.secondFlight(tcp->get(), 10s);
            ASSERT_TRUE(second.ok()) << second.error();
            size_t sent = c.finishedBytes == -2   ? second->size() / 2
                          : c.finishedBytes == -3 ? second->size() - 1
                                                  : static_cast<size_t>(c.finishedBytes);
            ASSERT_EQ(::send(tcp->get(), second->data(), sent, MSG_NOSIGNAL),
                      static_cast<ssize_t>(sent));
        }
        ::shutdown(tcp->get(), SHUT_WR);
        // The end of input sent just above makes the handshake fail at once. Without it each of
        // the hundreds of cases would last until the accept's time limit.
        ASSERT_EQ(listener->next(), std::optional<std::shared_ptr<Stream>>(nullptr));
        auto logged = lines.lines();
        ASSERT_EQ(logged.size(), 1u) << testing::PrintToString(logged);
        EXPECT_EQ(logged[0].rfind("tls handshake from " + peer + " failed: ", 0), 0u) << logged[0];
    }
}

TEST_F(SecureAcceptTest, SilentClientsAreDroppedTenSecondsAfterConnecting) {
    // Taken before either client connects, so the measured times cannot come out shorter than the
    // limit itself.
    const auto started = Clock::now();
    // One that never starts the handshake, one that stops after it.
    auto tcp = test::connectTcp("127.0.0.1", listener->port());
    ASSERT_TRUE(tcp.ok());
    const std::string tcpPeer = localAddressOf(tcp->get());
    auto mac = connect();
    ASSERT_TRUE(mac);
    // The client has to be more patient than the agent, or its own timeout would end the wait
    // before the agent closes the connection.
    mac->setTimeout(20s);
    // Both ends have to be timed while they happen, and this thread is busy reading from the other
    // client. The poll returns when the agent closes the connection, or after 20 s, which the
    // upper bound below then rejects.
    auto tcpClosed = std::async(std::launch::async, [&] {
        pollfd p{tcp->get(), POLLIN, 0};
        poll(&p, 1, 20000);
        return Clock::now() - started;
    });
    auto macEnded = mac->readUntilClosed();
    auto macElapsed = Clock::now() - started;
    ASSERT_TRUE(macEnded.ok()) << macEnded.error();
    EXPECT_EQ(*macEnded, "");
    auto tcpElapsed = tcpClosed.get();
    for (auto elapsed : {macElapsed, tcpElapsed}) {
        // The bounds leave half a second below the ten and three seconds above for timers and a
        // busy machine.
        EXPECT_GE(elapsed, 9500ms);
        EXPECT_LT(elapsed, 13s);
    }
    ASSERT_EQ(listener->next(), std::optional<std::shared_ptr<Stream>>(nullptr));
    ASSERT_EQ(listener->next(), std::optional<std::shared_ptr<Stream>>(nullptr));
    // The client that stopped after its handshake is closed without a reply and without a log
    // line; the one line belongs to the client that never began.
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"tls handshake from " + tcpPeer + " failed: i/o timeout"});
}

}  // namespace
}  // namespace qv
