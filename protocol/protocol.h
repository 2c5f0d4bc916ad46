// The wire protocol between a Mac and the agent, as both ends speak it: the two ports, the
// opening exchange that every connection starts with, the control channel's messages and the
// audio channel's header. The agent's side (core, input, the clipboard bridge, audio,
// admission) and the Mac's side (client, the probe) build on these names alone, so the two
// cannot drift apart; the tests keep a message builder of their own as the cross-check.
// Integers on the wire are unsigned and big-endian, except the audio header's sample rate,
// which is little-endian.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qv {

// --- Ports: TLS 1.3 on both, each connection opened by the same exchange ---

inline constexpr uint16_t kControlPort = 53841;
inline constexpr uint16_t kAudioPort = 53842;

// --- The opening exchange, right after the TLS handshake ---
//
// The Mac sends one request: kRequestAuthenticate and the token, or kRequestPair, the Mac's
// name (at least one byte) and a nonce of at least kMinNonceBytes, each field a short string
// (one length byte, then that many bytes). The agent answers kReplyAccepted, after which the
// connection carries the port's own channel; kReplyRefused; or kReplyPaired and the new token
// as a short string, in one write. After a refusal or a pairing the agent closes.

inline constexpr uint8_t kRequestAuthenticate = 'A';
inline constexpr uint8_t kRequestPair = 'P';
inline constexpr uint8_t kReplyAccepted = 'Y';
inline constexpr uint8_t kReplyRefused = 'N';
inline constexpr uint8_t kReplyPaired = 'T';

// A short string's length is one byte.
inline constexpr size_t kMaxShortStringBytes = 255;
// The shortest pairing nonce the agent accepts.
inline constexpr size_t kMinNonceBytes = 16;

// How long the handshake and the request together may take, from the handshake's start.
inline constexpr std::chrono::seconds kRequestTimeout{10};
// How long a pairing may take from the end of its request: the user's answer and the reply.
inline constexpr std::chrono::seconds kPairingTimeout{130};

// --- The control channel: one tag byte, then a payload whose layout the tag fixes ---

inline constexpr uint8_t kTagScreenSize = 'h';  // agent to Mac, the session's first message
inline constexpr uint8_t kTagClipboard = 'c';   // both ways
inline constexpr uint8_t kTagMouse = 'm';       // Mac to agent
inline constexpr uint8_t kTagKeyboard = 'k';    // Mac to agent

// The screen size the session reports, in pixels. Its message is the tag, then the width and
// the height (16 bits each, every side cut to its low 16 bits).
struct ScreenSize {
    int width = 0;
    int height = 0;
};
inline constexpr size_t kScreenSizeMessageBytes = 1 + 2 + 2;

// A clipboard message is the tag, the text's length (32 bits), then the text's bytes.
inline constexpr size_t kClipboardHeaderBytes = 1 + 4;
// The longest clipboard text accepted from the Mac, and the longest the agent sends.
inline constexpr uint32_t kMaxClipboardBytes = 1048576;

// The payload of a mouse or a keyboard report after its tag. Mouse: the buttons held (0x01
// left, 0x02 right, 0x04 middle), the motion dx and dy (16 bits each, signed), then the
// vertical and the horizontal wheel steps (8 bits each, signed). Keyboard: the HID
// boot-keyboard modifier byte, then six usages (page 0x07), 0 in a slot left empty.
inline constexpr size_t kReportSize = 7;

// --- The audio channel: after the exchange, the header, then raw samples ---

// The one format the agent streams: 48000 frames a second, 2 channels of 32-bit
// little-endian floats, the channels of a frame next to each other.
inline constexpr uint8_t kAudioTag = 'a';
inline constexpr uint32_t kAudioSampleRate = 48000;
inline constexpr uint8_t kAudioChannels = 2;
inline constexpr uint8_t kAudioBitsPerSample = 32;
inline constexpr uint8_t kAudioFormatFloat = 1;
inline constexpr size_t kAudioFrameBytes = size_t{kAudioChannels} * kAudioBitsPerSample / 8;

// The header: tag, sample rate (32 bits, little-endian), channels, bits per sample, format.
inline constexpr std::array<uint8_t, 8> kAudioHeader{
    kAudioTag,
    static_cast<uint8_t>(kAudioSampleRate),
    static_cast<uint8_t>(kAudioSampleRate >> 8),
    static_cast<uint8_t>(kAudioSampleRate >> 16),
    static_cast<uint8_t>(kAudioSampleRate >> 24),
    kAudioChannels,
    kAudioBitsPerSample,
    kAudioFormatFloat,
};

}  // namespace qv
