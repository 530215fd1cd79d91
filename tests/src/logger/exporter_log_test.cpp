// The log stages as the real program shows them: console lines until the configuration is
// loaded, afterwards only the log file.
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rig/process.h"
#include "test_util.h"

namespace {

using namespace logger_test;
using namespace std::chrono_literals;

std::size_t Count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

struct StageCase {
  const char* name;
  const char* level;
  bool warned;         // the two warnings about an unknown level open the file
  bool info_in_file;   // info lines, the shutdown notice among them, reach the file
  bool debug_in_file;  // the areas' debug lines reach the file
};

class ExporterLogTest : public ::testing::TestWithParam<StageCase> {};

TEST_P(ExporterLogTest, ConsoleUntilSetUpThenOnlyTheFile) {
  const StageCase& c = GetParam();
  rig::TempDir dir;
  const int port = rig::FreePort();
  const int db_port = rig::FreePort();  // nothing listens there: the instance is unreachable
  const std::string log = dir.File("logs/deeper/exporter.log");
  const std::string cfg = dir.Write("exporter.yaml", fmt::format(R"(log:
  level: {}
  log_path: {}
  max_size: 10MB
  max_age: 168h
address: 127.0.0.1
port: {}
metricsPath: /metrics
instances:
  - name: e2e
    host: 127.0.0.1
    port: {}
    user: nobody
    dbname: nobody
)",
                                                                 c.level, log, port, db_port));
  rig::Process::Options opts;
  opts.argv = {VX_EXPORTER_BIN, "--config", cfg};
  rig::Process p(opts);
  ASSERT_TRUE(rig::Process::WaitFor([&] { return rig::HttpGet(port, "/").ok; }, 30s)) << "stderr:\n"
                                                                                      << p.Stderr();
  const std::string err_after_setup = p.Stderr();
  // A scrape runs every area, which log at debug.
  rig::HttpResponse scrape = rig::HttpGet(port, "/metrics");
  EXPECT_TRUE(scrape.ok);
  p.Signal(SIGINT);
  std::optional<int> status = p.Wait(15s);
  ASSERT_TRUE(status.has_value()) << "the exporter did not stop";
  EXPECT_EQ(*status, 0) << p.Stderr();

  // Nothing of the log reaches the console once set-up has switched to the file.
  EXPECT_EQ(p.Stderr(), err_after_setup);

  // Before that: factory-stage lines carry a time; from the version line on there is none.
  std::vector<std::string> err_lines = Lines(err_after_setup);
  const std::string version_line = "level=info msg=\"velmora_exporter version: 1.0.0\\n\"";
  bool default_stage = false;
  for (const std::string& l : err_lines) {
    if (l == version_line) default_stage = true;
    if (default_stage) {
      EXPECT_EQ(l.rfind("level=", 0), 0u) << l;
    } else {
      EXPECT_EQ(l.rfind("time=\"", 0), 0u) << l;
    }
  }
  EXPECT_TRUE(default_stage) << err_after_setup;

  const std::string out = p.Stdout();
  EXPECT_EQ(Count(out, "Shutting down server..."), 1u) << out;
  EXPECT_TRUE(out.ends_with("Shutting down server...")) << out;

  // The directory was made and every line of the file follows the template.
  struct stat st;
  ASSERT_EQ(::stat(dir.File("logs/deeper").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  const std::string text = Slurp(log);
  const std::regex line_re(
      R"(\[(ERROR|WARNING|INFO|DEBUG)\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)  \[/[^\]]+\.(cpp|h):\d+\]:  .*)");
  std::vector<std::string> lines = Lines(text);
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A message ending in a newline leaves an empty line behind it.
    if (lines[i].empty() && i > 0 && !lines[i - 1].empty()) continue;
    EXPECT_TRUE(std::regex_match(lines[i], line_re)) << "line " << i << ": " << lines[i];
  }
  if (c.warned) {
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("]:  unknown log level: " + std::string(c.level) +
                                   ", use default level: warn"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("]:  support level is [debug,info,warn]")) << lines[1];
  }
  EXPECT_EQ(Count(text, "]:  Shutting down server...\n"), c.info_in_file ? 1u : 0u) << text;
  EXPECT_EQ(Count(text, "[INFO] ") > 0, c.info_in_file) << text;
  EXPECT_EQ(Count(text, "[DEBUG] ") > 0, c.debug_in_file) << text;
  if (c.info_in_file) {
    EXPECT_TRUE(text.ends_with("]:  Exit exporter server completed\n")) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ExporterLogTest,
                         ::testing::Values(StageCase{"Debug", "DEBUG", false, true, true},
                                           StageCase{"Info", "info", false, true, false},
                                           StageCase{"Warning", "warning", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
