// A stand-in for the agent on its two fixed ports, for what the agent of this build cannot
// show: texts copied on the PC, an audio stream of the test's choosing, its end or its
// silence. Every connection goes through the real secure accept, with the identity and the
// store of paired Macs of the test's home, so the probe pairs and authenticates as with the
// agent (a pairing asks the dialog program on PATH).
//
// An authenticated control connection gets the screen-size message (1920x1080), then the
// clipboard texts given, and what the probe sends is recorded until it ends its side. An
// authenticated audio connection gets the header given, then the audio bytes given.
//
// Runs in the test's network namespace (the ports are fixed). Thread contract: construct,
// query and destroy on the test's thread; one thread per port accepts and one per
// connection serves, all joined by the destructor, which closes whatever is still open.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admission/pairing_cool_down.h"
#include "admission/stranger_limit.h"
#include "base/fd.h"
#include "base/stream.h"
#include "protocol/protocol.h"
#include "storage/identity.h"
#include "storage/paired_macs.h"

namespace qv::test {

struct FakeAgentOptions {
    std::vector<std::string> copies;  // clipboard texts sent after the screen size
    bool endAfterCopies = false;      // close the session once they are sent
    std::string audioHeader{kAudioHeader.begin(), kAudioHeader.end()};
    std::string audio;           // sent after the header, in chunks of 3280 bytes
    bool endAfterAudio = false;  // close the stream once it is sent; else wait for the probe
};

struct ControlSession {
    std::string received;  // every byte after the authentication, until the probe's end
    std::chrono::milliseconds lasted{0};
};

class FakeAgent {
  public:
    // Loads or makes the identity of the current home and listens; throws when it cannot.
    explicit FakeAgent(FakeAgentOptions options = {});
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    const Identity& identity() const { return identity_; }
    // The control sessions that have ended, in the order they ended.
    std::vector<ControlSession> sessions();
    bool waitForSessions(size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    void acceptLoop(int listener, bool audio);
    void serve(UniqueFd socket, bool audio);
    void serveControl(Stream& stream);
    void serveAudio(Stream& stream);

    const FakeAgentOptions options_;
    Identity identity_;
    std::unique_ptr<PairedMacs> pairedMacs_;
    PairingCoolDown coolDown_;  // shared by both ports, as in the agent
    StrangerLimit strangers_;
    std::array<UniqueFd, 2> listeners_;
    std::vector<std::thread> acceptors_;

    std::mutex mu_;  // everything below
    std::condition_variable changed_;
    std::vector<std::thread> connections_;
    std::vector<std::shared_ptr<Stream>> open_;
    std::vector<ControlSession> sessions_;
};

}  // namespace qv::test
