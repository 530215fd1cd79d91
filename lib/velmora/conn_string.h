// The connection-string language: the keyword=value form (conn_string.cpp), the URL form
// (conn_url.cpp) and password masking.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora {

// Keyword to value, as text; numbers are parsed only when they are used.
using Settings = std::map<std::string, std::string>;

// True for the schemes read as a URL (exact case).
bool IsUrlForm(std::string_view s);

// Parses the keyword=value form. The error text is the bare reason ("invalid dsn", ...).
base::Result<Settings> ParseKeywordValue(std::string_view s);

// A URL split into its parts, percent-decoded where that applies.
struct Url {
  std::string scheme;
  bool has_user = false;
  std::string user;
  bool has_password = false;
  std::string password;
  std::string host;  // decoded authority host part, possibly a comma-separated list with ports
  std::string path;  // decoded
  std::string raw_path;
  bool has_query = false;
  std::string raw_query;
  std::string raw_fragment;

  // The URL written out again with its password and the values of its "password" query
  // parameters replaced by "xxxxx", in a form that reads back to the same parts.
  std::string Redacted() const;
};

// Reads `s` as a URL (generic syntax); the error text is the reason.
base::Result<Url> ParseUrlSyntax(std::string_view s);

// Parses the URL form into settings (user, password, host, port, database, query parameters).
base::Result<Settings> ParseUrl(std::string_view s);

// The connection string as it may appear in an error text: the password is masked.
std::string MaskConnString(std::string_view s);

// Splits "host:port" at its last colon; brackets around an IPv6 host are removed.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace velmora
