// A controlled driver environment for connection-string tests: no variables, a user whose home
// is a fresh temporary directory and a socket-directory probe that finds nothing.
#pragma once

#include <gtest/gtest.h>

#include <memory>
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

// A string every test expects to parse; null (and a failed expectation) when it does not.
inline std::shared_ptr<const velmora::ConnConfig> MustParse(const std::string& dsn,
                                                            const velmora::Environment& env) {
  auto got = velmora::ParseConfigIn(dsn, env);
  EXPECT_TRUE(got.ok()) << dsn << ": " << (got.ok() ? "" : got.error().message);
  return got.ok() ? *got : nullptr;
}

// A start-up parameter the server would be sent, or "<absent>".
inline std::string Param(const velmora::ConnConfig& c, const std::string& key) {
  for (const auto& [k, v] : c.runtime_params) {
    if (k == key) return v;
  }
  return "<absent>";
}

inline bool HasParam(const velmora::ConnConfig& c, const std::string& key) {
  return Param(c, key) != "<absent>";
}

}  // namespace vtest
