/*
 * Looks up the real user's name and home directory in the user database, with a buffer that grows
 * as the entry needs.
 */
#include "velmora/os_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velmora {

std::optional<OsUser> CurrentOsUser() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (true) {
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    // A buffer that is too small is doubled and the lookup repeated, up to 1 MiB: 16384 gets there
    // in six steps.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    break;
  }
  return OsUser{pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : ""};
}

}  // namespace velmora
