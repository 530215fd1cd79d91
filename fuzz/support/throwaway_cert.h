// A self-signed certificate and its key for a TLS server of a fuzz target, made when the process
// starts, in a directory of their own that goes with the object.
#pragma once

#include <string>

namespace fuzz {

class ThrowawayCert {
 public:
  // An EC P-256 key and a certificate for "127.0.0.1" valid for a day, as PEM files in a new
  // directory under $TMPDIR (else /tmp); stops the process when it cannot make them.
  ThrowawayCert();
  ~ThrowawayCert();
  ThrowawayCert(const ThrowawayCert&) = delete;
  ThrowawayCert& operator=(const ThrowawayCert&) = delete;

  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  std::string dir_, cert_file_, key_file_;
};

}  // namespace fuzz
