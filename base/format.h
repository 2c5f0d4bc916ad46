// Text forms that log lines and errors share.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The %q form: the text in double quotes; quotes and backslashes escaped with a backslash;
// \a \b \f \n \r \t \v for those controls; other control and invisible format characters as
// \xHH (below U+0080) or \uHHHH; every byte that is not part of valid UTF-8 as \xHH.
// Printable non-ASCII characters stay as they are.
std::string quote(std::string_view text);

// Whether a code point is one that the %q form shows escaped although it is not an ASCII
// control: C1 controls, format characters (zero-width ones, line and paragraph separators,
// bidirectional controls and marks), noncharacters and private use.
bool invisibleCodePoint(char32_t c);

// The length of the valid UTF-8 sequence that starts at text[at], with its code point in
// `codePoint`; 0 when the bytes there are not valid UTF-8 (cut short, overlong, a surrogate,
// beyond U+10FFFF). `at` must be inside `text`.
size_t decodeUtf8(std::string_view text, size_t at, char32_t& codePoint);

// The %02x form of one byte: two lower-case hexadecimal digits.
std::string hex02(uint8_t byte);

// Lower-case hexadecimal of every byte, high nibble first.
std::string hexString(std::string_view bytes);

// The %.2f form.
std::string fixed2(double value);

// "host:port" for IPv4 and "[host]:port" for IPv6 (IPv4-mapped IPv6 prints as IPv4).
std::string hostPort(const sockaddr* address, socklen_t length);

// The address of a connected socket's peer, or of its own end, in hostPort form ("" when
// unknown).
std::string peerAddressOf(int fd);
std::string localAddressOf(int fd);

}  // namespace qv
