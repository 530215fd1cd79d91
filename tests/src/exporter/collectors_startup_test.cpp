// The collectors key as the start-up takes it: the files it names, and the real program stopped by
// a faulty file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "exporter/config_file.h"
#include "exporter/options.h"
#include "rig/process.h"
#include "src/server/exporter_process.h"

namespace exporter {
namespace {

using namespace std::chrono_literals;

// The key's files as the start-up takes them: beside the configuration file (also in a folder
// whose name holds pattern characters), absolute ones as they are, each once, within the cap.
TEST(CollectorsKey, NamesFilesBesideTheConfiguration) {
  rig::TempDir dir;
  const std::string sub = "we[i]rd*";
  ASSERT_EQ(::mkdir(dir.File(sub).c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File(sub + "/conf.d").c_str(), 0755), 0);
  for (const char* name : {"/conf.d/b.yaml", "/conf.d/a.yaml", "/conf.d/c.yml", "/one.yaml"}) {
    dir.Write(sub + name, "collectors: []\n");
  }
  // Matched by the pattern if the folder's name were taken as one.
  ASSERT_EQ(::mkdir(dir.File("weird").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File("weird/conf.d").c_str(), 0755), 0);
  dir.Write("weird/conf.d/x.yaml", "collectors: []\n");
  const std::string base = dir.File(sub) + "/";
  const std::string absolute = dir.Write("abs.yaml", "collectors: []\n");

  struct Case {
    std::string collectors;
    std::vector<std::string> want;  // under the configuration's folder, unless absolute
  } cases[] = {
      {"", {}},
      {"[]", {}},
      {"[one.yaml]", {"one.yaml"}},
      {"[\"conf.d/*.yaml\"]", {"conf.d/a.yaml", "conf.d/b.yaml"}},
      {"[one.yaml, \"conf.d/*\", conf.d/a.yaml, one.yaml]",
       {"one.yaml", "conf.d/a.yaml", "conf.d/b.yaml", "conf.d/c.yml"}},
      {"[\"" + absolute + "\", \"conf.d/?.yml\"]", {absolute, "conf.d/c.yml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collectors);
    const std::string path =
        dir.Write(sub + "/exporter.yaml", "collectors: " + c.collectors + "\n");
    const auto options = FileOptions(path, ReadWhole(path));
    ASSERT_TRUE(options.ok()) << options.error().message;
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(w[0] == '/' ? w : base + w);
    EXPECT_EQ(options->CollectorFiles, want);
  }

  // One file more than the cap, through patterns.
  rig::TempDir many;
  for (size_t i = 0; i <= kMaxCollectorFiles; ++i) {
    many.Write("c" + std::to_string(i) + ".yaml", "collectors: []\n");
  }
  const std::string path = many.Write("exporter.yaml", "collectors: [\"c1*\", \"c*\"]\n");
  auto capped = FileOptions(path, ReadWhole(path));
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message,
            "invalid value \"c*\" for key collectors: more than 1000 files in all");
}

// The real program: a faulty collectors file stops it before it listens, with status 1 and the
// refusal on its error output; a good one lets it serve.
TEST(CollectorsKey, AFaultyFileStopsTheProgram) {
  rig::TempDir dir;
  const std::string bad = dir.Write(
      "bad.yaml", "collectors:\n  - name: lag\n    query: SELECT 1\n    scope: cluster\n");
  const std::string good =
      dir.Write("good.yaml",
                "collectors:\n  - name: c\n    query: SELECT 1 AS v\n    metrics:\n"
                "      - {column: v, usage: gauge}\n");
  for (const std::string& path : {bad, good}) ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  testing_exporter::Options faulty;
  faulty.extra_yaml = "collectors:\n  - " + bad + "\n";
  testing_exporter::Exporter e(faulty);
  const auto status = e.proc().Wait(30s);
  ASSERT_TRUE(status.has_value()) << "the program did not stop";
  EXPECT_EQ(*status, 1);
  const std::string want = "collectors file " + bad +
                           ": line 4: invalid value \"cluster\" for key scope: must be instance "
                           "or each_database";
  const std::string err = e.proc().Stderr();
  // Logged (with its quotes escaped), and printed as it is.
  EXPECT_NE(err.find("msg=\"SetUp error: collectors file " + bad + ": line 4: invalid value"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.substr(err.size() - want.size() - 1), want + "\n") << "the last line: " << err;
  EXPECT_EQ(e.proc().Stdout(), "") << "refused before anything listens";

  testing_exporter::Options fine;
  fine.extra_yaml = "collectors:\n  - " + good + "\n";
  testing_exporter::Exporter served(fine);
  EXPECT_TRUE(served.WaitReady()) << served.proc().Stderr();
}

}  // namespace
}  // namespace exporter
