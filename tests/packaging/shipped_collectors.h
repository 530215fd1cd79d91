// The shipped collectors files (packaging/collectors) as a test reads them: copied into a
// directory of the test's own, so that the loader's check of who may write them holds whatever
// the checkout's permissions, and loaded together.
#pragma once

#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "areas/user_collector.h"
#include "exporter/collectors_file.h"
#include "rig/process.h"

namespace shipped_test {

// The shipped files' names, sorted.
inline std::vector<std::string> ShippedNames() {
  std::vector<std::string> out;
  glob_t g{};
  const std::string pattern = std::string(VX_SOURCE_DIR) + "/packaging/collectors/*.yaml";
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      const std::string p = g.gl_pathv[i];
      out.push_back(p.substr(p.rfind('/') + 1));
    }
  }
  ::globfree(&g);
  return out;
}

// Copies of the shipped files in `dir`, mode 0644.
inline std::vector<std::string> CopyShipped(const rig::TempDir& dir) {
  std::vector<std::string> paths;
  for (const std::string& name : ShippedNames()) {
    const std::string text =
        rig::ReadFile(std::string(VX_SOURCE_DIR) + "/packaging/collectors/" + name);
    paths.push_back(dir.Write(name, text));
    ::chmod(paths.back().c_str(), 0644);
  }
  return paths;
}

// Every shipped collector, loaded together; fails the test when they do not load.
inline std::vector<areas::UserCollector> LoadShipped(const rig::TempDir& dir) {
  auto ucs = exporter::LoadCollectors(CopyShipped(dir));
  EXPECT_TRUE(ucs.ok()) << (ucs.ok() ? "" : ucs.error().message);
  if (!ucs.ok()) return {};
  return std::move(ucs).value();
}

}  // namespace shipped_test
