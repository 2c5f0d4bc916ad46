// The audio channel: TCP port 53842, every connection through the same secure accept as the
// control channel (which the agent hands in with each connection), then an 8-byte header and the
// raw samples of the audio ring, one write per captured chunk. One client at a time: a newer
// authenticated connection ends the older one. While a client listens the default sink is muted,
// and when the last one has gone the sink gets back the mute state it had before the first one
// came.
//
// Locks: the current client is the server's CurrentConnection, whose lock covers only which
// client is current. The mute keeper's own mutex guards only its state and is never held
// across a `pactl` run; no lock of the server's is held while a keeper's step runs. The ring,
// the capture and the sink-state poller carry their own locks and are never called under
// either.
//
// Threads: per connection a task that runs the secure accept and then serves the client.
// A newer client's take-over (or an end) stops the client's token, whose callback closes the
// client's reader and connection on the stopping thread, so that a write blocked on a gone
// Mac fails at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/capture.h"
#include "audio/ring.h"
#include "audio/sink.h"
#include "base/current_connection.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/listener.h"
#include "base/stream.h"

namespace qv {

// Writes the header (kAudioHeader) in one write; that write's error, if any.
Result<void> sendAudioHeader(Stream& stream);

struct AudioServerOptions {
    // A Mac that vanishes (lid closed, network gone) sends no FIN; without a bound the
    // agent's writes would block for the kernel's retransmission limit, a quarter of an hour,
    // with the PC muted. Data left unacknowledged this long fails the write.
    std::chrono::milliseconds unacknowledgedLimit{10000};

    // The ring keeps only the newest chunk, but a socket's buffers grow to megabytes: a Mac
    // that read nothing for a while, or whose link dropped, would then get seconds of old
    // audio at once and stay that far behind for the rest of its session. With little room
    // in the socket, the writer waits for the link instead and the ring drops the old audio.
    //
    // Unsent: two chunks as TLS records (3280 bytes and 22 of the record's own each), what
    // waits behind a Mac that reads nothing.
    int unsentLimit = 2 * 3302;
    // Sent but unacknowledged, and unsent: what a link that drops has taken and gives again
    // when it comes back. 24 KiB, which the kernel doubles and of which about 40 KiB carry
    // audio (0.1 s): enough for the stream's 384,000 bytes a second over round trips of up
    // to 100 ms.
    int sendBuffer = 24 * 1024;

    // How the audio port accepts: "audio accept error: %v" for a failed accept; no-delay,
    // the unacknowledged limit, the unsent limit and the send buffer on each socket; after a
    // failure for want of descriptors or memory a pause of 100 ms (every other failure is
    // retried at once).
    AcceptOptions accept() const;
};

// The sink's mute state across clients, so that after the last client the sink is as it
// was before the first. A sink's state is read and saved only by the first client that mutes
// it; later clients mute it again but keep that saved state, and the sink gets it back when
// no client holds it any more. A client that takes over reserves before the previous client
// is stopped; while a reservation is open a leaving client does not restore (the newer one
// mutes straight after), so the speakers never play between two clients. A state that could
// not be read is neither muted nor restored. Each step's `pactl` runs share one
// kPactlTimeout, so a hung sound server holds up a client's start or end for that long at
// most, its wait behind other clients' steps included.
//
// Thread contract: any thread; the clients' connection tasks call every step but
// restoreForExit, which the exit paths call (the tray's Quit, the signal watch). The steps
// take effect one at a time, in the order they were called: each waits for its turn (a
// ticket, served first come first served) and runs its `pactl` children in it with no lock
// held. The mutex mu_ guards the held sinks, the exit flag and the turn's bookkeeping, and is
// held only to read or change them, never across a child. A step's deadline starts when it
// is called, so the turns before it, whose deadlines started earlier and which end by them,
// never hold it up beyond its own. restoreForExit sets the exit flag at once, from which
// point no step mutes, restores or runs any `pactl`; it waits for the step under way (which
// ends by its deadline) only within `wait`, takes the next turn ahead of the steps waiting,
// and restores in it. reserve() takes no lock.
class SinkMuteKeeper {
  public:
    // Before the previous client is stopped, by the client that takes over.
    void reserve();
    // The reservation becomes a hold on the default sink, muted; nullopt when nothing was
    // muted (no sink name, state unreadable, or the process is exiting).
    std::optional<std::string> acquire();
    // The reservation is dropped without muting (the header could not be sent).
    void cancel();
    // The default sink changed to `name` while the client with `hold` listens: the new one
    // is held and muted like acquire's, and the one left is restored once nobody holds it.
    // Returns the client's hold from now on (the old one when the new sink's state cannot
    // be read).
    std::optional<std::string> follow(const std::optional<std::string>& hold,
                                      const std::string& name);
    // The client's stream has ended.
    void release(const std::optional<std::string>& hold);
    // Restores every held sink at once and mutes nothing any more. Gives up after `wait`
    // when a client's step under way has not ended by then or a restore does not answer in
    // what is left of it (a hung sound server must not hold up exit), logged as "sink mute
    // state not restored: pactl does not answer".
    void restoreForExit(std::chrono::milliseconds wait);

  private:
    class Turn;

    // In the step's turn, within what is left of its deadline; they take mu_ only around
    // their reads and changes of the state.
    std::optional<std::string> holdSink(const std::string& name, const PactlDeadline& deadline);
    void restoreUnheld(const PactlDeadline& deadline);
    bool exiting();

    struct Held {
        bool savedMuted = false;
        int holders = 0;
    };
    std::mutex mu_;
    std::condition_variable turnEnded_;
    std::atomic<int> reserved_{0};
    std::map<std::string, Held> held_;  // under mu_
    bool exiting_ = false;              // under mu_
    bool busy_ = false;                 // under mu_: a step's turn (or the exit's) is under way
    uint64_t nextTicket_ = 0;           // under mu_: the ticket the next step called gets
    uint64_t serving_ = 0;              // under mu_: the ticket whose turn is next or under way
    bool restoring_ = false;  // under mu_: the step under way restores sinks no longer held
};

// The opening exchange of one accepted connection (it holds the socket), run on the
// connection's task: the authenticated stream, or nullptr when the connection was refused or
// failed (closed and logged already).
using SecureAccept = std::function<std::shared_ptr<Stream>()>;

class AudioServer {
  public:
    // Every part must outlive the server.
    AudioServer(AudioRing& ring, PersistentCapture& capture, SinkStatePoller& sink);
    // Ends the current client and waits until every connection task has finished.
    ~AudioServer();
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    // Gives an accepted connection, from `peer`, a task that runs `secureAccept` and serves
    // an authenticated Mac. Without a task the connection is dropped and logged as
    // "audio connection from ... dropped: %v".
    void serveConnection(const std::string& peer, SecureAccept secureAccept);

    // What a connection task does after its secure accept: log the client, take over from
    // the previous one, stream until the stream ends, restore the sink, close. Returns when
    // this client has ended.
    void serveAuthenticated(std::shared_ptr<Stream> connection);

    // Ends the current client as a newer one would (the user forgot every pairing); its sink
    // gets back its state on the client's way out. Returns whether there was one. Any thread.
    bool endClient();

    // For an ending process (Quit, an interrupt or termination signal): puts the sink back
    // as the listening client found it, and no later client mutes it. Callable from any
    // thread; returns within a few seconds even when the sound server hangs.
    void restoreSinkForExit();

  private:
    void serveAudioClient(const std::shared_ptr<Stream>& connection, const std::stop_token& stop);
    void taskEnded();

    AudioRing& ring_;
    PersistentCapture& capture_;
    SinkStatePoller& sink_;
    SinkMuteKeeper mute_;

    CurrentConnection client_;  // the newest client

    std::mutex tasksMu_;
    std::condition_variable tasksEnded_;
    int tasks_ = 0;  // under tasksMu_
};

}  // namespace qv
