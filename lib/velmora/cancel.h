// Cancel-and-drain: what becomes of a session whose statement was cut by its deadline. The
// server is asked to cancel the statement over a separate connection, and the session reads on
// to ReadyForQuery within a short grace; it is usable again only when that succeeds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/deadline.h"
#include "base/result.h"

namespace velmora {

struct Attempt;
struct Session;

// How long a connection whose statement was cut by its deadline may take to have the server
// cancel it and to read the replies up to ReadyForQuery; past this it is closed instead of
// going back to the pool. Closing a connection waits no longer than this either.
inline constexpr std::chrono::milliseconds kCancelGrace{250};

// Sends a cancel request for the session (to the address it was opened with, when known) and
// reads on to ReadyForQuery, all within kCancelGrace; true when the session is in step again.
// The running statement is forgotten either way.
bool CancelAndDrain(Session& session);

// Asks the server at `attempt` (TLS as the attempt has it) to cancel what session `pid` runs,
// then waits for the server to hang up: only then has the request surely been passed on. The
// key goes whole, as BackendKeyData gave it (4 bytes in protocol 3.0, up to 256 in 3.2).
base::Status SendCancelRequest(const Attempt& attempt, int32_t pid, std::string_view cancel_key,
                               const base::Deadline& deadline);

}  // namespace velmora
