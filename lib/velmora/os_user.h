// The operating-system user running the process, as the driver's defaults need it.
#pragma once

#include <optional>
#include <string>

namespace velmora {

struct OsUser {
  std::string name;
  std::string home;
};

// The user of the real user ID, from the user database; none when it cannot be determined.
std::optional<OsUser> CurrentOsUser();

}  // namespace velmora
