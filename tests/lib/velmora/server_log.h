// The log of a test cluster's server, to count what the server saw (failed log-ins among others).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "rig/pg_cluster.h"
#include "rig/process.h"

namespace velmora_test {

// Cluster options under which the server writes its log to ServerLog's file.
inline rig::PgOptions LoggedOptions(rig::PgOptions o = {}) {
  o.conf.insert(o.conf.end(),
                {"logging_collector = on", "log_directory = 'log'", "log_filename = 'server.log'",
                 "log_rotation_age = 0", "log_rotation_size = 0"});
  return o;
}

class ServerLog {
 public:
  explicit ServerLog(rig::PgCluster& c) : c_(c) {}

  // Waits until everything the server logged before the call is in the file: the log-in to a
  // database that does not exist logs its FATAL line after them.
  bool Settle() {
    static std::atomic<int> n{0};
    const std::string mark = "vx_log_mark_" + std::to_string(++n);
    (void)c_.TryPsql("SELECT 1", mark);
    const bool settled = rig::Process::WaitFor(
        [&] {
          return Text().find("database \"" + mark + "\" does not exist") != std::string::npos;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(settled) << "the server log never showed " << mark;
    return settled;
  }

  // FATAL lines, those of Settle's own log-ins left out.
  size_t FatalLines() const {
    size_t n = 0;
    const std::string text = Text();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + pos, end - pos);
      // Neither the marks nor the rig's own tries while the server was starting count.
      n += line.find("FATAL:") != std::string_view::npos &&
           line.find("vx_log_mark_") == std::string_view::npos &&
           line.find("the database system is starting up") == std::string_view::npos;
      pos = end + 1;
    }
    return n;
  }

  std::string Text() const { return rig::ReadFile(c_.data_dir() + "/log/server.log"); }

 private:
  rig::PgCluster& c_;
};

}  // namespace velmora_test
