// The icon at "/favicon.ico": one 32x32 image at 32 bits per pixel, built into the program.
#pragma once

#include <string_view>

#include "server/http.h"

namespace server {

class favicon {
 public:
  favicon();
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r) const;
  std::string_view bytes() const { return body; }

 private:
  std::string_view body;
};

}  // namespace server
