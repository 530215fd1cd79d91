// Configuration files that would run a reading away (self-referring aliases, alias fan-out, deep
// nesting, files too large or without end) are refused by each of the readings with a clear
// error, and take the course of a file that cannot be read or parsed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exporter/config.h"
#include "exporter/options.h"
#include "hostile_yaml.h"
#include "rig/process.h"
#include "src/exporter/log_capture.h"

namespace exporter {
namespace {

enum class Refusal { kRead, kParse };

struct Case {
  std::string name;
  std::string yaml;  // the file's text, unless `path` is given
  std::string path;  // a file of the system
  Refusal refusal;
  std::string error;  // with FILE for the file's path
};

// Valid YAML, only too long: a key and 5 MiB of comment lines.
std::string FiveMiB() {
  std::string s = "port: 1\n";
  const std::string line = "# " + std::string(77, '-') + "\n";
  while (s.size() < (size_t{5} << 20)) s += line;
  return s;
}

std::string Show(const Config& c) {
  std::string s = c.Logging.Level + "|" + c.Logging.LogPath + "|" + c.Logging.MaxSize + "|" +
                  std::to_string(c.Logging.MaxAge.count()) + "|" + c.Address + "|" +
                  std::to_string(c.Port) + "|" + c.MetricsPath + "|";
  for (const auto& i : c.Instances) s += i.Name + "@" + i.Connection.Host + ",";
  return s;
}

TEST(RefusedConfig, EachReadingTakesTheCourseOfABrokenFile) {
  const std::string deep = "yaml: line 1: nesting deeper than 64 levels once aliases are followed";
  const std::string too_large =
      "read FILE: file is larger than 4194304 bytes, the limit for a configuration file";
  const std::vector<Case> cases = {
      // A plain syntax error: the course the others follow.
      {"syntax error", "instances:\n  - name: a\n bad: 1\n", "", Refusal::kParse,
       "yaml: line 3: did not find expected key"},
      {"self merge", "log: &l {<<: *l}\n", "", Refusal::kParse,
       "yaml: line 1: an alias refers to a value that contains it"},
      {"mutual merges", "port: 1\nlog: &a\n  <<: &b\n    <<: *a\n", "", Refusal::kParse,
       "yaml: line 4: an alias refers to a value that contains it"},
      {"alias fan-out", exporter_test::AliasFanOut(9) + "port: 1\n", "", Refusal::kParse,
       "yaml: line 5: more than 100000 nodes once aliases are expanded"},
      {"deep nesting", "port: " + exporter_test::Nested(100) + "\n", "", Refusal::kParse, deep},
      // Within the size limit, but the parser would hold it many times over.
      {"4 MiB of open brackets", "port: " + std::string((4 << 20) - 16, '['), "", Refusal::kParse,
       "yaml: line 1: next value more than 262144 bytes away"},
      {"5 MiB file", FiveMiB(), "", Refusal::kRead, too_large},
      {"endless device", "", "/dev/zero", Refusal::kRead, too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig::TempDir dir;
    const std::string path = c.path.empty() ? dir.Write("c.yaml", c.yaml) : c.path;
    std::string error = c.error;
    if (const auto at = error.find("FILE"); at != std::string::npos) error.replace(at, 4, path);
    logtest::LogCapture log;

    // The exporter's reading returns the error: the exporter is not built.
    std::string config_path = path;
    CommandLine cl;
    cl.config.config_path = &config_path;
    auto loaded = LoadStartupConfig(cl);
    ASSERT_FALSE(loaded.config.ok());
    EXPECT_EQ(loaded.config.error().message, error);

    // The service's reading logs it and keeps the defaults.
    Config service = DefaultConfig();
    loadConfig(path, service);
    EXPECT_EQ(Show(service), Show(DefaultConfig()));
    EXPECT_EQ(log.Text(), std::string("level=error msg=\"Failed to ") +
                              (c.refusal == Refusal::kRead ? "read" : "parse") + " config file: " +
                              error + "\"\nlevel=info msg=\"Use default config\"\n");

    // The scrape settings' reading returns it; the target stays as it was.
    Settings settings{"keep", true};
    auto unpacked = Unpack(path, settings);
    ASSERT_FALSE(unpacked.ok());
    EXPECT_EQ(unpacked.error().message,
              (c.refusal == Refusal::kRead ? "yaml: input error: " : "") + error);
    EXPECT_EQ(settings.ScrapeUri, "keep");

    // The service's own keys, from the exporter's reading, keep their defaults, as for any file
    // that is not YAML.
    const auto& options = loaded.options;
    ASSERT_TRUE(options.ok()) << options.error().message;
    EXPECT_EQ(options->DbMaxConnections, ServiceOptions{}.DbMaxConnections);
    EXPECT_EQ(options->ScrapeTimeout, ServiceOptions{}.ScrapeTimeout);
  }
}

}  // namespace
}  // namespace exporter
