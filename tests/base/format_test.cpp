/*
 * Compares each formatter's result with a literal: quoted byte strings, hex digits, two-decimal
 * numbers, and socket addresses built in place. The tests share no state, so their order does not
 * matter. Inputs that hold a NUL byte are built with an explicit length, since a string made from
 * the bare literal would end at that NUL.
 */
#include "base/format.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace qv {
namespace {

TEST(Quote, EscapesQuotesBackslashesControlsAndInvalidUtf8) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"Studio", R"("Studio")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(back\slash)", R"("back\\slash")"},
        {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
        {"\a\b\f\v", R"("\a\b\f\v")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x1b[31m", R"("\x1b[31m")"},
        {"\x7f", R"("\x7f")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                              // é stays
        {"\xe2\x80\x9cq\xe2\x80\x9d", "\"\xe2\x80\x9cq\xe2\x80\x9d\""},  // typographic quotes stay
        {"\xf0\x9f\x8d\x8e", "\"\xf0\x9f\x8d\x8e\""},                    // emoji stays
        {"\xff", R"("\xff")"},                                           // invalid byte
        {"a\xc3", R"("a\xc3")"},                                         // cut-short sequence
        {"\xc0\xaf", R"("\xc0\xaf")"},                                   // overlong encoding
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                           // surrogate
        {"\xc2\x85", R"("\u0085")"},                                     // C1 control
        {"x\xe2\x80\xaey", R"("x\u202ey")"},                             // right-to-left override
        {"\xe2\x80\x8b", R"("\u200b")"},                                 // zero-width space
        {"\xe2\x80\xa8\xe2\x81\xa6", R"("\u2028\u2066")"},               // line separator, isolate
        {"\xd8\x9c", R"("\u061c")"},                                     // Arabic letter mark
    };
    // The message shows the quoted form, because a raw input could put control bytes on the
    // terminal.
    for (const auto& c : cases)
        EXPECT_EQ(quote(c.in), c.out) << "input: " << c.out;
}

TEST(Hex, FormsTwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(hex02(0x00), "00");
    EXPECT_EQ(hex02(0x68), "68");
    EXPECT_EQ(hex02(0xAB), "ab");
    EXPECT_EQ(hex02(0xFF), "ff");
    EXPECT_EQ(hexString(std::string("\x01\xab\xff\x00\x10", 5)), "01abff0010");
}

TEST(Fixed2, RoundsToTwoDecimals) {
    EXPECT_EQ(fixed2(0), "0.00");
    // The double nearest 1.005 lies just below it and would round to 1.00; the added 1e-9 lifts it
    // over the tie.
    EXPECT_EQ(fixed2(1.005 + 1e-9), "1.01");
    EXPECT_EQ(fixed2(16.6666), "16.67");
    EXPECT_EQ(fixed2(1234.5), "1234.50");
}

TEST(HostPort, WritesIpv4PlainAndIpv6InBrackets) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    // Ports are stored in network byte order. Without htons, a little-endian machine would have
    // 52114 (0xCB92) read back as 37579 (0x92CB).
    v4.sin_port = htons(52114);
    inet_pton(AF_INET, "192.168.1.20", &v4.sin_addr);
    EXPECT_EQ(hostPort(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "192.168.1.20:52114");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(53841);
    inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
    EXPECT_EQ(hostPort(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[fe80::1]:53841");
    // The scope was zero above and left no suffix; a set one is expected as a number inside the
    // brackets.
    v6.sin6_scope_id = 2;
    EXPECT_EQ(hostPort(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[fe80::1%2]:53841");

    // An IPv4 peer of a dual-stack socket has an address of this form.
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(1);
    inet_pton(AF_INET6, "::ffff:10.0.0.7", &mapped.sin6_addr);
    EXPECT_EQ(hostPort(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), "10.0.0.7:1");
}

}  // namespace
}  // namespace qv
