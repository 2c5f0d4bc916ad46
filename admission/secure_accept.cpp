#include "admission/secure_accept.h"

#include <cstdio>

#include "admission/dialog.h"
#include "base/format.h"
#include "base/log.h"
#include "protocol/protocol.h"
#include "tls/tls_stream.h"

namespace qv {
namespace {

void reply(Stream& stream, uint8_t byte) {
    (void)stream.write(std::span(&byte, 1));
}

// The pairing request after its 'P': name and nonce. The connection is not read while the
// dialog is open, and it always ends here.
void pair(Stream& stream, const std::string& peer, const std::array<uint8_t, 32>& fingerprint,
          PairedMacs& pairedMacs, PairingCoolDown& coolDown, const AskUser& askUser,
          const std::function<void()>& pairingRequested, StrangerLog& strangers) {
    auto name = readShortString(stream);
    if (!name || name->empty())
        return;
    auto nonce = readShortString(stream);
    if (!nonce || nonce->size() < kMinNonceBytes)
        return;

    // Turned away like a refused pairing, and silently: a host that keeps asking gets
    // neither a dialog nor a log line per request.
    const std::string host = hostOfPeer(peer);
    if (coolDown.paused() || coolDown.coolingDown(host)) {
        reply(stream, kReplyRefused);
        return;
    }

    pairingRequested();
    std::string code = pairingCode(fingerprint, *nonce);
    const std::string request = "pairing request from " + quote(*name) + " at " + peer;
    const DialogAnswer answer = askUser(*name, code, [&] { logLine(request); });
    if (answer == DialogAnswer::Busy) {
        // Said like any request, but only the first few from a host: another host's dialog
        // is open, and anyone can ask again at once, with a name that escapes to a kilobyte.
        strangers.note(StrangerLog::Event::DialogOpen, host, request);
        reply(stream, kReplyRefused);
        return;
    }
    // A dialog that could not open cools the host down as a refusal does: its program
    // missing or broken, it fails at once, and the host could ask again and again, each
    // time logging its request and the failure.
    if (answer == DialogAnswer::Refused || answer == DialogAnswer::NotShown) {
        const auto refusal = coolDown.refused(host);
        log("pairing requests from ", host, " refused for ", refusal.coolDown.count(), " s");
        if (refusal.pause.count() > 0) {
            log("pairing requests from every address paused for ", refusal.pause.count(),
                " s after ", kRefusalsBeforePause, " refused dialogs");
        }
        reply(stream, kReplyRefused);
        return;
    }
    // A Mac that gave up while the dialog was open has usually closed its side by now, and
    // a token stored for it would be held by nobody.
    if (stream.peerHasEnded()) {
        log("pairing with ", quote(*name), " did not complete: the Mac left during the dialog");
        return;
    }
    auto token = pairedMacs.add(*name);
    if (!token) {
        log("saving pairing failed: ", token.error());
        reply(stream, kReplyRefused);
        return;
    }
    std::string message;
    message += static_cast<char>(kReplyPaired);
    message += static_cast<char>(token->size());
    message += *token;
    if (auto sent = stream.write(
            std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
        !sent) {
        if (auto removed = pairedMacs.remove(*token); !removed)
            log("removing the pairing the Mac did not get failed: ", removed.error());
        log("pairing with ", quote(*name), " did not complete: ", sent.error());
        return;
    }
    coolDown.paired(host);
    log("paired with ", quote(*name));
}

}  // namespace

Result<std::string> readShortString(Stream& stream) {
    uint8_t length = 0;
    if (auto r = readExact(stream, std::span(&length, 1)); !r)
        return r.error();
    std::string text(length, '\0');
    if (auto r = readExact(stream, std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
        !r) {
        return r.error();
    }
    return text;
}

std::shared_ptr<Stream> acceptSecure(StrangerLimit::Stranger stranger, const Identity& identity,
                                     PairedMacs& pairedMacs, PairingCoolDown& coolDown) {
    const std::string& peer = stranger.peer;
    const std::string host = hostOfPeer(peer);
    StrangerLimit::Place& place = stranger.place;
    StrangerLog& strangers = *stranger.log;
    // `place` is left before every close: the limit may shut the descriptor down until then,
    // and a closed number could already be another connection's. It is also left before any
    // line about the connection, so that a log that is slow to take lines never holds a place
    // that the accepting thread waits for.
    auto wrapped =
        TlsStream::wrap(std::move(stranger.socket), identity.tlsConfig(), TlsStream::Role::Server);
    if (!wrapped) {
        // The socket is still the stranger's, and closes after its place has gone.
        place.leave();
        strangers.note(StrangerLog::Event::FailedHandshake, host,
                       "tls handshake from " + peer + " failed: " + wrapped.error().message());
        return nullptr;
    }
    std::shared_ptr<TlsStream> tls = std::move(*wrapped);
    auto refuse = [&] {
        place.leave();
        tls->close();
        return nullptr;
    };
    tls->setDeadline(TlsStream::Clock::now() + kRequestTimeout);
    if (auto shaken = tls->handshake(); !shaken) {
        refuse();
        strangers.note(StrangerLog::Event::FailedHandshake, host,
                       "tls handshake from " + peer + " failed: " + shaken.error().message());
        return nullptr;
    }

    // A connection whose pairing dialog is open waits for the user, not for the network.
    auto pairingRequested = [&] {
        place.leave();
        tls->setDeadline(TlsStream::Clock::now() + kPairingTimeout);
    };
    switch (answerRequest(*tls, peer, identity.fingerprint, pairedMacs, coolDown, showPairingDialog,
                          pairingRequested, strangers)) {
        case RequestOutcome::Authenticated:
            place.leave();
            tls->setDeadline(std::nullopt);
            return tls;
        case RequestOutcome::UnpairedRefused:
            refuse();
            strangers.note(StrangerLog::Event::UnpairedRefused, host,
                           "refused unpaired Mac at " + peer);
            return nullptr;
        case RequestOutcome::Ended:
            break;
    }
    return refuse();
}

RequestOutcome answerRequest(Stream& stream, const std::string& peer,
                             const std::array<uint8_t, 32>& fingerprint, PairedMacs& pairedMacs,
                             PairingCoolDown& coolDown, const AskUser& askUser,
                             const std::function<void()>& pairingRequested,
                             StrangerLog& strangers) {
    uint8_t request = 0;
    if (!readExact(stream, std::span(&request, 1)))
        return RequestOutcome::Ended;
    if (request == kRequestAuthenticate) {
        auto token = readShortString(stream);
        if (!token || !pairedMacs.admit(*token, stream.weak_from_this())) {
            reply(stream, kReplyRefused);
            return RequestOutcome::UnpairedRefused;
        }
        uint8_t accepted = kReplyAccepted;
        return stream.write(std::span(&accepted, 1)) ? RequestOutcome::Authenticated
                                                     : RequestOutcome::Ended;
    }
    if (request == kRequestPair) {
        pair(stream, peer, fingerprint, pairedMacs, coolDown, askUser, pairingRequested, strangers);
    }
    return RequestOutcome::Ended;
}

}  // namespace qv
