// One logged-in connection to the server: the wire exchange after the stream is open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "velmora/driver_log.h"
#include "velmora/stream.h"

namespace velmora {

struct LoginParams {
  std::string user;
  std::string password;
  std::string database;  // sent only when not empty
  std::vector<std::pair<std::string, std::string>> runtime_params;  // keywords not interpreted
  int32_t min_read_buffer_size = 8192;
  const DriverLog* log = nullptr;  // may be null
};

class Conn {
 public:
  // Runs the start-up and log-in exchange over `stream` up to the first ReadyForQuery.
  // Server errors carry their SQLSTATE in the error's code (see errors.h).
  static base::Result<std::unique_ptr<Conn>> LogIn(std::unique_ptr<Stream> stream,
                                                   const LoginParams& params);
  // Runs a simple statement and returns the first value of its first row (none for NULL);
  // no row at all is an error. Used by the session-attribute check.
  base::Result<std::optional<std::string>> QueryFirstValue(std::string_view sql);

  bool broken() const;
  int32_t backend_pid() const;
  void Close();
  ~Conn();

  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
