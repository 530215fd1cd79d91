// From a connection string to a ready connection: settings, attempts over hosts and TLS modes.
#pragma once

#include <memory>
#include <string_view>

#include "base/deadline.h"
#include "base/result.h"
#include "velmora/conn.h"

namespace velmora {

struct ConnConfig;  // the parsed settings and the attempt list (defined in conn_config.h)

// Parses `dsn` with the defaults, the environment and the service and password files, and
// builds the attempt list. Errors read "cannot parse `<masked dsn>`: <reason> (<detail>)".
base::Result<std::shared_ptr<const ConnConfig>> ParseConfig(std::string_view dsn);

// Opens one connection: resolves, dials, negotiates TLS, logs in and checks the session
// attributes, trying each attempt in order. A wrapped failure ("failed to connect to ...") keeps
// the kind of its cause: a server error with its SQLSTATE and record, or the broken connection
// of a TLS handshake-failure alert. Every step ends by `deadline`; once it has passed Connect tries
// no further attempt and fails with base::DeadlineExceeded, unwrapped.
base::Result<std::unique_ptr<Conn>> Connect(const ConnConfig& config,
                                            const base::Deadline& deadline = {});

}  // namespace velmora
