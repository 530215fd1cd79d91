/*
 * Builds the messages for failed system calls. Callers pass errno by value, so allocations made
 * while a message is put together cannot change the reported reason.
 */
#include "logger/errors.h"

#include <cctype>
#include <cstring>

namespace logger {

std::string ErrnoText(int e) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be `buf`.
  std::string text = ::strerror_r(e, buf, sizeof buf);
  // The unsigned char cast keeps tolower defined for bytes above 127 in translated messages.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error PathError(std::string_view op, std::string_view path, int e) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(e));
  return base::Error(std::move(msg));
}

base::Error LinkError(std::string_view op, std::string_view from, std::string_view to, int e) {
  std::string msg;
  msg.append(op).append(" ").append(from).append(" ").append(to).append(": ").append(ErrnoText(e));
  return base::Error(std::move(msg));
}

}  // namespace logger
