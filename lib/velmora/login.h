// Log-in: the start-up message, the authentication exchange (authenticate.h) and the wait for
// the first ReadyForQuery, keeping what the server says about the session on the way.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "velmora/channel_binding.h"
#include "velmora/driver_log.h"
#include "velmora/wire.h"

namespace velmora {

class SaltedPasswordCache;
struct Session;

struct LoginParams {
  std::string user;
  std::string password;
  std::string database;                                             // sent only when not empty
  std::vector<std::pair<std::string, std::string>> runtime_params;  // keywords not interpreted
  int32_t min_read_buffer_size = static_cast<int32_t>(wire::kDefaultReceiveBuffer);
  // The highest iteration count of a proof that is computed; a server asking for more is
  // refused, so that it cannot keep the client busy for minutes.
  int32_t max_iterations = 10'000'000;
  ChannelBinding channel_binding = ChannelBinding::kPrefer;
  // Where SCRAM keeps salted passwords; null for the one the process shares.
  SaltedPasswordCache* salted_passwords = nullptr;
  const DriverLog* log = nullptr;  // may be null
};

// Sends the start-up message (the runtime parameters, then the database when not empty, then
// the user) and reads until the first ReadyForQuery: authentication requests are answered,
// ParameterStatus and BackendKeyData kept, notices ignored. With channel_binding=require a
// stream that is not TLS is refused before anything is sent. A server error fails the log-in
// with that error; an unknown message type with "pq: unknown response for startup: 'x'".
base::Status Startup(Session& session, const LoginParams& params);

}  // namespace velmora
