/*
 * Writes small service files into a temporary directory and reads them back, either whole with
 * ReadServiceFile or one section at a time with LookupService. The cases fix how sections and
 * settings are split, which key is renamed on lookup, how failures are worded and how long a line
 * may be.
 */
#include "velmora/service_file.h"

#include <gtest/gtest.h>

#include "rig/process.h"

namespace velmora {
namespace {

// A repeated section is replaced, not merged: host and options of the first [a] are gone. The
// setting ahead of any section turns up nowhere, a key with nothing after its equals sign stays
// with an empty value, and the carriage return is not part of "bdb".
TEST(ServiceFileTest, SectionsSettingsAndComments) {
  rig::TempDir dir;
  std::string path = dir.Write("svc.conf",
                               "\n"
                               "  # a comment\n"
                               "orphan=ignored\n"
                               "[a]\n"
                               "  host =  h1  \n"
                               "options=-c x=y\n"
                               "\t[b]\t\n"
                               "dbname=bdb\r\n"
                               "empty=\n"
                               "[a]\n"
                               "port=1\n");
  auto services = ReadServiceFile(path);
  ASSERT_TRUE(services.ok()) << services.error().message;
  std::map<std::string, Settings> want{
      {"a", {{"port", "1"}}},  // the later [a] replaces the earlier one
      {"b", {{"dbname", "bdb"}, {"empty", ""}}},
  };
  EXPECT_EQ(*services, want);
}

// The renaming belongs to the lookup: ReadServiceFile above still returns the key as dbname.
TEST(ServiceFileTest, LookupRenamesDbname) {
  rig::TempDir dir;
  std::string path = dir.Write("svc.conf", "[s]\nhost=h\ndbname=d\nsslmode=require\n");
  auto got = LookupService(path, "s");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, (Settings{{"host", "h"}, {"database", "d"}, {"sslmode", "require"}}));
}

TEST(ServiceFileTest, Failures) {
  rig::TempDir dir;
  const struct {
    const char* name;
    std::string content;  // empty: no file at all
    std::string service;
    std::string want;
    std::string want_cause;
  } cases[] = {
      {"line without equals counts every line", "# c\n\n[s]\nhost=h\nbogus line\n", "s",
       "failed to read service file: %p", "unable to parse line 5"},
      {"missing file", "", "s", "failed to read service file: %p", ""},
      {"no such service", "[s]\nhost=h\n", "t", "unable to find service: t", ""},
      {"line of 64 KiB", "[s]\nhost=" + std::string(64 * 1024, 'h') + "\n", "s",
       "failed to read service file: %p", ""},
  };
  for (const auto& c : cases) {
    std::string path = c.content.empty() ? dir.File("absent.conf") : dir.Write("f.conf", c.content);
    auto got = LookupService(path, c.service);
    ASSERT_FALSE(got.ok()) << c.name;
    std::string want = c.want;
    // The directory is known only at run time, so %p in the expected text stands for the path.
    if (auto at = want.find("%p"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_EQ(got.error().message, want) << c.name;
    // An empty want_cause leaves the cause unchecked.
    if (!c.want_cause.empty()) {
      ASSERT_NE(got.error().cause, nullptr) << c.name;
      EXPECT_EQ(got.error().cause->message, c.want_cause) << c.name;
    }
  }
}

TEST(ServiceFileTest, LongestAcceptedLine) {
  rig::TempDir dir;
  // "k=" takes two bytes, so the line without its newline is 65535 bytes long, one short of 64
  // KiB.
  std::string value(64 * 1024 - 1 - 2, 'v');
  std::string path = dir.Write("svc.conf", "[s]\nk=" + value + "\n");
  auto got = LookupService(path, "s");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->at("k"), value);
}

}  // namespace
}  // namespace velmora
