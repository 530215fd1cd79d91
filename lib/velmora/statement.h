// Statement flows of a session: the simple query (Query), the extended query (Parse, Describe,
// Bind, Execute with text parameters), and reading the rows that either flow returns, one at a
// time, up to ReadyForQuery. A server error leaves the session usable; a reply out of place
// marks it broken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora {

struct Session;

// One result column as described by the server, with the format its values arrive in.
struct Column {
  std::string name;
  uint32_t type_oid = 0;
  int16_t format = 0;  // 0 text, 1 binary
};

// The most parameter values one statement can carry: the count is an int16 on the wire.
inline constexpr size_t kMaxParameters = 65535;

// Sends Query and reads up to the first RowDescription (the rows follow through NextRow) or,
// for a statement without rows, up to ReadyForQuery.
base::Status StartSimple(Session& session, std::string_view sql);

// Parses and describes the statement, then binds `args` (a null value for SQL NULL) and
// executes it. Columns of the types that have a binary form the driver reads are asked for in
// binary. On success the first reply after BindComplete is held for NextRow.
base::Status StartExtended(Session& session, std::string_view sql,
                           const std::vector<std::optional<std::string>>& args);

// Parses and describes the statement without running it: the session's columns are then its
// result's (none for a statement without rows). One statement only: the server refuses several.
base::Status DescribeExtended(Session& session, std::string_view sql);

// The RowDescription in `body` becomes the session's columns.
base::Status ParseRowDescription(Session& session, std::string_view body);

// Reads on to the next row of the running statement: true when one is ready, false at the end
// (the session is then ready again); the statement's server error otherwise.
base::Result<bool> NextRow(Session& session);

// Reads whatever the running statement still sends, up to ReadyForQuery, and returns its
// server error, if any. A broken session has already reported its failure and is read no
// further.
base::Status Finish(Session& session);

}  // namespace velmora
