// The bytes an HTTP/1.1 server sent on one connection, split into its replies and judged: each
// must start with a well-formed status line and be framed so that the next one can be found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The header a handler of a fuzz target sets on every reply it makes, "none" when the reply goes
// without a body (the request was HEAD) and "sent" otherwise. A reply without it was made by
// the server itself (400, 413, 431), has no length and ends the connection.
inline constexpr std::string_view kBodyHeader = "X-Fuzz-Body";

struct Reply {
  int status = 0;
  std::string body;
  bool whole = false;  // false: the connection ended inside it
};

struct ReplyStream {
  std::vector<Reply> replies;
  // Empty when every reply was well-formed; otherwise what was wrong, and where.
  std::string fault;
};

// Splits `bytes` into replies. The last one may end early (the connection was cut under it):
// what it has must still be the start of a well-formed reply.
ReplyStream ReadReplies(std::string_view bytes);

}  // namespace fuzz
