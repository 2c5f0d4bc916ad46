/*
 * Binds both ports, then runs an accept thread for each, which hands a new socket to a thread of
 * its own. That thread puts the socket through acceptSecure, registers the stream in open_ and
 * plays the control or audio script from options_. When a control session ends it is filed in
 * sessions_ under mu_, which wakes waitForSessions. Teardown has a fixed order: listeners, accept
 * threads, open streams, connection threads.
 */
#include "tests/probe/fake_agent.h"

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "admission/secure_accept.h"
#include "base/listener.h"

namespace qv::test {
namespace {

constexpr size_t kChunkBytes = 3280;

Result<void> writeText(Stream& stream, std::string_view bytes) {
    return stream.write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

FakeAgent::FakeAgent(FakeAgentOptions options) : options_(std::move(options)) {
    auto identity = loadOrCreateIdentity();
    if (!identity)
        throw std::runtime_error("fake agent identity: " + identity.error().message());
    identity_ = *identity;
    pairedMacs_ = loadPairedMacs();
    const uint16_t ports[] = {kControlPort, kAudioPort};
    // Both ports are bound before a thread starts: a throw from here while acceptors_ held a
    // joinable thread would end the process through std::terminate.
    for (size_t i = 0; i < 2; ++i) {
        auto listener = listenTcp(ports[i]);
        if (!listener)
            throw std::runtime_error("fake agent listen: " + listener.error().message());
        listeners_[i] = std::move(*listener);
    }
    for (size_t i = 0; i < 2; ++i)
        acceptors_.emplace_back([this, i] { acceptLoop(listeners_[i].get(), i == 1); });
}

FakeAgent::~FakeAgent() {
    for (auto& listener : listeners_)
        ::shutdown(listener.get(), SHUT_RDWR);  // ends the accept that waits
    // Once the acceptors are joined nothing adds to connections_, so the swap below takes the
    // complete list.
    for (auto& t : acceptors_)
        t.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mu_);
        for (auto& stream : open_)
            stream->close();
        connections.swap(connections_);
    }
    // Joined without mu_, because serveControl locks it to file its session before its thread can
    // end.
    for (auto& t : connections)
        t.join();
}

void FakeAgent::acceptLoop(int listener, bool audio) {
    for (;;) {
        UniqueFd socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket.valid()) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::lock_guard lock(mu_);
        connections_.emplace_back(
            [this, audio, s = std::move(socket)]() mutable { serve(std::move(s), audio); });
    }
}

void FakeAgent::serve(UniqueFd socket, bool audio) {
    auto stream =
        acceptSecure(strangers_.admit(std::move(socket)), identity_, *pairedMacs_, coolDown_);
    if (!stream)
        return;
    {
        std::lock_guard lock(mu_);
        open_.push_back(stream);
    }
    if (audio) {
        serveAudio(*stream);
    } else {
        serveControl(*stream);
    }
    stream->close();
}

void FakeAgent::serveControl(Stream& stream) {
    const auto began = std::chrono::steady_clock::now();
    ControlSession session;
    if (writeText(stream, std::string("h\x07\x80\x04\x38", 5))) {
        for (const auto& text : options_.copies) {
            std::string message = "c";
            auto length = static_cast<uint32_t>(text.size());
            // The length goes out high byte first: a text of 13 bytes gets 00 00 00 0d.
            for (int shift = 24; shift >= 0; shift -= 8)
                message += static_cast<char>(length >> shift);
            message += text;
            (void)writeText(stream, message);
        }
        if (!options_.endAfterCopies) {
            uint8_t buffer[4096];
            for (;;) {
                auto n = stream.readSome(buffer);
                if (!n)
                    break;
                session.received.append(reinterpret_cast<char*>(buffer), *n);
            }
        }
    }
    session.lasted = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    std::lock_guard lock(mu_);
    sessions_.push_back(std::move(session));
    changed_.notify_all();
}

void FakeAgent::serveAudio(Stream& stream) {
    if (!writeText(stream, options_.audioHeader))
        return;
    std::string_view audio = options_.audio;
    // 3280 bytes are 410 stereo float frames of 8 bytes. substr shortens the last chunk, and with
    // empty audio nothing follows the header.
    for (size_t at = 0; at < audio.size(); at += kChunkBytes) {
        if (!writeText(stream, audio.substr(at, kChunkBytes)))
            return;
    }
    if (options_.endAfterAudio)
        return;
    uint8_t buffer[256];
    // What arrives is discarded; staying here keeps the connection open and silent until the read
    // fails or the stream ends.
    while (stream.readSome(buffer)) {
    }
}

std::vector<ControlSession> FakeAgent::sessions() {
    std::lock_guard lock(mu_);
    return sessions_;
}

bool FakeAgent::waitForSessions(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate is tested before waiting and count is a total since construction, so sessions
    // that ended earlier count too.
    return changed_.wait_for(lock, timeout, [&] { return sessions_.size() >= count; });
}

}  // namespace qv::test
