/*
 * Turns raw bytes, numbers and socket addresses into text for people to read. quote walks its
 * input with decodeUtf8, one code point or one malformed byte at a time, and asks
 * invisibleCodePoint whether to copy or escape. The two socket helpers fetch one end's address
 * from the kernel and leave its layout to hostPort. No state is kept between calls, and failures
 * show as an empty string or a zero length, not as an Error.
 */
#include "base/format.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

namespace qv {

// Characters that print nothing visible or reorder text: C1 controls, soft hyphen,
// zero-width and bidirectional marks and controls, line and paragraph separators, BOM,
// tags, non-characters, private use.
bool invisibleCodePoint(char32_t c) {
    // The mask test ignores the plane bits, so it catches the last two code points of every plane:
    // 0x1FFFF & 0xFFFE is 0xFFFE.
    return (c >= 0x80 && c <= 0x9F) || c == 0xAD || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFB) || (c & 0xFFFE) == 0xFFFE || (c >= 0xE000 && c <= 0xF8FF) ||
           (c >= 0xE0000 && c <= 0xE007F) || c >= 0xF0000;
}

namespace {

// The longest use is a two-character prefix with eight digits, which fits buf with its terminator.
void appendHexEscape(std::string& out, const char* prefix, unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
    out += buf;
}

}  // namespace

// Returns the number of bytes used, or 0 for a malformed or cut-off sequence, when codePoint may
// hold a partial value. i must be below text.size(), as the first byte is read unchecked.
size_t decodeUtf8(std::string_view text, size_t i, char32_t& codePoint) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    size_t length;
    char32_t min;
    if (b0 < 0x80) {
        codePoint = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        // 0xC0 and 0xC1 are left out because they could only start overlong forms. C3 A9 gives 3
        // << 6 | 0x29 = 0xE9.
        length = 2, codePoint = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, codePoint = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, codePoint = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms, such as E0 80 AF, which yields 0x2F, below the three-byte minimum
    // 0x800; F4 90 80 80 yields 0x110000, past the Unicode limit.
    if (codePoint < min || codePoint > 0x10FFFF)
        return 0;
    // UTF-16 surrogates are not valid in UTF-8.
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF)
        return 0;
    return length;
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        char32_t c = 0;
        size_t length = decodeUtf8(text, i, c);
        // Only one byte is skipped, so decoding picks up again at the next: E2 41 becomes \xe2A.
        if (length == 0) {
            appendHexEscape(out, "\\x", static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    appendHexEscape(out, "\\x", static_cast<unsigned>(c), 2);
                } else if (invisibleCodePoint(c)) {
                    if (c > 0xFFFF) {
                        appendHexEscape(out, "\\U", static_cast<unsigned>(c), 8);
                    } else {
                        appendHexEscape(out, "\\u", static_cast<unsigned>(c), 4);
                    }
                } else {
                    out.append(text.substr(i, length));
                }
        }
        i += length;
    }
    out += '"';
    return out;
}

std::string hex02(uint8_t byte) {
    static constexpr char digits[] = "0123456789abcdef";
    return {digits[byte >> 4], digits[byte & 0x0F]};
}

std::string hexString(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char b : bytes)
        out += hex02(static_cast<uint8_t>(b));
    return out;
}

std::string fixed2(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return buf;
}

// The length is checked before each cast, so a shortened address is never read as a full one;
// other families give an empty string.
std::string hostPort(const sockaddr* address, socklen_t length) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        auto* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        uint16_t port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
            return std::string(host) + ":" + std::to_string(port);
        }
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        std::string text = "[";
        text += host;
        // Link-local addresses are ambiguous without their interface, so its index is added, as in
        // [fe80::1%2]:443.
        if (in6->sin6_scope_id != 0) {
            text += '%';
            text += std::to_string(in6->sin6_scope_id);
        }
        text += "]:";
        text += std::to_string(port);
        return text;
    }
    return "";
}

// sockaddr_storage has room for either IP family, and length comes back as the size the kernel
// filled in. An unconnected socket gives an empty string.
std::string peerAddressOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return "";
    return hostPort(reinterpret_cast<sockaddr*>(&address), length);
}

std::string localAddressOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return "";
    return hostPort(reinterpret_cast<sockaddr*>(&address), length);
}

}  // namespace qv
