// Known answers of the password replies, shared by the computation tests and the log-in tests.
#pragma once

#include <string>

namespace vtest {

inline std::string RandomCode() {
  std::string s;
  for (int i = 0; i < 4; ++i) s += "0123456789abcdef";
  return s;
}
inline const std::string kSalt("\x01\x02\x03\x04", 4);
inline const std::string kProofSha256 =
    "d782c867d0daa629234f80b753d74dea5f88b9970b824b1543f72e595f6b9150";
inline const std::string kProofSm3 =
    "ae8b98bd7e4e14ea72e7e38956f0016bf391bfea981d1d74456bb8cc9c5b5bf6";
inline const std::string kMd5OverSha256 = "md537306230356463316465363934356237";

}  // namespace vtest
