// Character classes for the driver's text readers, independent of the process's C locale.
#pragma once

namespace velmora {

inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace velmora
