// The opening exchange of every connection, on the control and the audio port alike: the
// TLS handshake, then one request from the Mac. An authenticate request with a stored token
// is answered 'Y' and the connection goes to the caller; a pairing request asks the user
// (pairing dialog), stores a new pairing, answers 'T' with its token and ends. A pairing is
// kept only when its token reached the Mac: not when the Mac had left by the time the user
// allowed it, nor when the 'T' reply could not be written. Nothing else ever reaches the
// caller.
//
// Run on the connection's own thread; any number run at once, sharing the identity
// (read-only) and the store (its own lock).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "admission/dialog.h"
#include "admission/pairing_cool_down.h"
#include "admission/stranger_limit.h"
#include "admission/stranger_log.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/stream.h"
#include "storage/identity.h"
#include "storage/paired_macs.h"

namespace qv {

// Takes a freshly accepted TCP socket, admitted to the count of strangers the ports share
// (by the accepting thread, before the connection got its task). Returns the authenticated TLS
// stream ('Y' written, no deadline left on it), owned by the caller from then on; or nullptr when
// the connection was refused or failed, in which case it has been closed and logged already.
// Pairing requests from a host in `coolDown` are answered 'N' without a dialog; the ports that
// share a table turn a refused host away alike. The connection leaves the count once it
// authenticates or its pairing dialog opens, and before anything about it is logged: a failed
// handshake, an unpaired Mac refused and a pairing request refused because a dialog is open
// go to the stranger's log, which limits them.
std::shared_ptr<Stream> acceptSecure(StrangerLimit::Stranger stranger, const Identity& identity,
                                     PairedMacs& pairedMacs, PairingCoolDown& coolDown);

// The user's answer to a pairing request (the pairing dialog in the agent). `opening` runs
// once the request has the dialog's turn, before the dialog shows; not when the answer is
// Busy.
using AskUser = std::function<DialogAnswer(const std::string& name, const std::string& code,
                                           const std::function<void()>& opening)>;

enum class RequestOutcome {
    Authenticated,    // a stored token: 'Y' written, the stream belongs to the session
    UnpairedRefused,  // an unknown or cut token: 'N' written, not logged yet
    Ended,            // anything else, logged where there was anything to log
};

// The request part of the exchange, after the handshake: reads the Mac's one request from
// `stream` and answers it; pairing requests from a host in `coolDown` are answered 'N'
// without asking the user. Unless it authenticated the caller closes the stream; an unpaired
// Mac's refusal is the caller's to log ("refused unpaired Mac at PEER"), once the connection
// has left the count of strangers. `pairingRequested` runs once a pairing request has been read
// in full, before `askUser` (acceptSecure moves the deadline there and leaves the count); a
// request refused because a dialog is open is logged through `strangers`.
RequestOutcome answerRequest(Stream& stream, const std::string& peer,
                             const std::array<uint8_t, 32>& fingerprint, PairedMacs& pairedMacs,
                             PairingCoolDown& coolDown, const AskUser& askUser,
                             const std::function<void()>& pairingRequested, StrangerLog& strangers);

// One length byte L, then exactly L bytes.
Result<std::string> readShortString(Stream& stream);

}  // namespace qv
