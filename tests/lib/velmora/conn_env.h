// A controlled driver environment for connection-string tests: no variables, a user whose home
// is a fresh temporary directory and a socket-directory probe that finds nothing.
#pragma once

#include <string>

#include "rig/process.h"
#include "velmora/conn_config.h"

namespace vtest {

inline velmora::Environment TestEnv(const rig::TempDir& home) {
  velmora::Environment env;
  env.user = velmora::OsUser{"alice", home.path()};
  env.socket_dirs = {home.File("no-such-socket-dir")};
  return env;
}

}  // namespace vtest
