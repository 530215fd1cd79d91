/*
 * Exercises the rotator made by logger::NewFileRotator: the tests write short lines, then read the
 * base file and its numbered copies back from a temporary directory. The limits are checked before
 * a write, so a line goes to a new file only when the current one is already over its size or age
 * limit. The age tests freeze and move a fake clock, which the fixture removes afterwards. Further
 * tests cover file modes, rotations that fail and recover, closing, and relative paths.
 */
#include "logger/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger_testing.h"
#include "rig/process.h"
#include "test_util.h"

namespace {

using namespace logger_test;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class FileRotatorTest : public ::testing::Test {
 protected:
  // The clock override is global to the logger, so without this a later test would run on a stale
  // fake time.
  void TearDown() override { logger::testing::SetClock(nullptr); }

  // Numbered text lines of a fixed width, so sizes are easy to reason about.
  static std::string NumberedLine(int i) {
    // Adding 100000 keeps six digits for i from 0 to 899999, so each such line has 5 + 6 + 25 = 36
    // bytes.
    std::string s = "line " + std::to_string(100000 + i) + " padding padding padding\n";
    return s;
  }

  rig::TempDir dir_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void SetMtime(const std::string& path, Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  // utimensat takes seconds plus a remainder: 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
  // Index 0 is the access time, index 1 the modification time.
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

TEST_F(FileRotatorTest, MissingDirectoriesAreMadeAndTheFileOnlyAtTheFirstWrite) {
  // With an empty mask the modes the rotator asks for arrive unchanged. The mask belongs to the
  // whole process, so it is put back before any check that could end the test.
  mode_t old = ::umask(0);
  std::string path = dir_.File("a/b/c/exporter.log");
  auto r = logger::NewFileRotator(path, 1000, hours(1));
  ::umask(old);
  EXPECT_EQ(ModeOf(dir_.File("a")), 0755u);
  EXPECT_EQ(ModeOf(dir_.File("a/b/c")), 0755u);
  EXPECT_FALSE(Exists(path)) << "no file before the first line";

  old = ::umask(0);
  auto w = r->Write("hello\n");
  ::umask(old);
  ASSERT_TRUE(w.err.ok()) << w.err.error().message;
  EXPECT_EQ(w.n, 6u);
  EXPECT_EQ(ModeOf(path), 0666u);
  EXPECT_EQ(Slurp(path), "hello\n");
  EXPECT_EQ(r->size(), 6);
}

TEST_F(FileRotatorTest, FilesFollowTheProcessMask) {
  // Mask 027 takes away group write and everything for others: 0755 becomes 0750 for the
  // directory, 0666 becomes 0640 for the file.
  mode_t old = ::umask(027);
  std::string path = dir_.File("d/x.log");
  auto r = logger::NewFileRotator(path, 1000, hours(1));
  auto w = r->Write("x\n");
  ::umask(old);
  ASSERT_TRUE(w.err.ok());
  EXPECT_EQ(ModeOf(dir_.File("d")), 0750u);
  EXPECT_EQ(ModeOf(path), 0640u);
}

TEST_F(FileRotatorTest, ExistingFileIsAppendedAndItsSizeCounted) {
  std::string path = dir_.Write("x.log", std::string(90, 'o') + "\n");
  // The 91 bytes already present count towards the limit; the 11-byte line brings them to 102,
  // which only the next Write finds to be over.
  auto r = logger::NewFileRotator(path, 100, hours(1));
  ASSERT_TRUE(r->Write("0123456789\n").err.ok());  // 91 before the line: not over 100
  EXPECT_EQ(r->size(), 102);
  ASSERT_TRUE(r->Write("next\n").err.ok());  // 102 is over: this line starts a new file
  EXPECT_EQ(Slurp(path), "next\n");
  EXPECT_EQ(Slurp(path + ".1"), std::string(90, 'o') + "\n0123456789\n");
  EXPECT_EQ(r->size(), 5);
}

TEST_F(FileRotatorTest, SizeRotationKeepsFiveFilesNewestFirst) {
  const std::int64_t max = 1000;
  std::string path = dir_.File("x.log");
  auto r = logger::NewFileRotator(path, max, hours(1));
  const int kLines = 600;  // about 30 files' worth
  // At 36 bytes a line, a file passes 1000 with its 28th line, at 1008 bytes. After 600 lines the
  // current file holds 12, so the five files together keep 4 * 28 + 12 = 124 lines.
  for (int i = 0; i < kLines; ++i) {
    auto w = r->Write(NumberedLine(i));
    ASSERT_TRUE(w.err.ok()) << w.err.error().message;
  }
  const std::size_t line_len = NumberedLine(0).size();
  std::vector<std::string> files = {path + ".4", path + ".3", path + ".2", path + ".1", path};
  EXPECT_FALSE(Exists(path + ".5"));
  EXPECT_FALSE(Exists(path + ".0"));
  // Read oldest to newest: together they must be an unbroken run ending at the last line.
  std::vector<std::string> all;
  for (std::size_t f = 0; f < files.size(); ++f) {
    ASSERT_TRUE(Exists(files[f])) << files[f];
    std::string text = Slurp(files[f]);
    if (f + 1 < files.size()) {
      // A finished file went over the limit by less than one line.
      EXPECT_GT(static_cast<std::int64_t>(text.size()), max) << files[f];
      EXPECT_LE(text.size(), max + line_len) << files[f];
    }
    for (auto& l : Lines(text)) all.push_back(l + "\n");
  }
  ASSERT_FALSE(all.empty());
  // With 124 lines kept, the run must start at number 476. A gap, a repeat or a wrong file order
  // fails at its position.
  const int first = kLines - static_cast<int>(all.size());
  for (std::size_t k = 0; k < all.size(); ++k) {
    ASSERT_EQ(all[k], NumberedLine(first + static_cast<int>(k))) << "at position " << k;
  }
}

struct AgeCase {
  const char* name;
  std::chrono::nanoseconds file_age;  // how long ago the existing file was last modified
  std::chrono::nanoseconds max_age;
  bool rotates;
};

class AgeOnOpenTest : public FileRotatorTest, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(AgeOnOpenTest, ReopenedFileCountsFromItsModification) {
  const AgeCase& c = GetParam();
  std::string path = dir_.Write("x.log", "old line\n");
  // The fake clock starts at the real time and then stands still, so the age at the write is
  // exactly file_age. The ExactlyAtLimit case needs this, as one more nanosecond would rotate.
  SetFakeTime(Clock::now());
  logger::testing::SetClock(&FakeNow);
  SetMtime(path, FakeNow() - c.file_age);
  auto r = logger::NewFileRotator(path, 1'000'000, c.max_age);
  ASSERT_TRUE(r->Write("new line\n").err.ok());
  if (c.rotates) {
    EXPECT_EQ(Slurp(path + ".1"), "old line\n");
    EXPECT_EQ(Slurp(path), "new line\n");
  } else {
    EXPECT_FALSE(Exists(path + ".1"));
    EXPECT_EQ(Slurp(path), "old line\nnew line\n");
  }
}

// The age must be strictly above max_age: an hour and a second against one hour rotates, exactly
// one hour does not.
INSTANTIATE_TEST_SUITE_P(Table, AgeOnOpenTest,
                         ::testing::Values(AgeCase{"DaysOld", hours(72), hours(24), true},
                                           AgeCase{"JustOver", hours(1) + seconds(1), hours(1),
                                                   true},
                                           AgeCase{"Fresh", minutes(5), hours(1), false},
                                           AgeCase{"ExactlyAtLimit", hours(1), hours(1), false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileRotatorTest, NewFileAgesFromItsCreation) {
  SetFakeTime(Utc(2025, 3, 1, 0, 0, 0));
  logger::testing::SetClock(&FakeNow);
  std::string path = dir_.File("x.log");
  auto r = logger::NewFileRotator(path, 1'000'000, hours(1));
  ASSERT_TRUE(r->Write("a\n").err.ok());
  Advance(hours(1));
  ASSERT_TRUE(r->Write("b\n").err.ok());  // exactly the limit: not yet
  EXPECT_FALSE(Exists(path + ".1"));
  Advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(r->Write("c\n").err.ok());
  EXPECT_EQ(Slurp(path + ".1"), "a\nb\n");
  EXPECT_EQ(Slurp(path), "c\n");
  // The new file's age starts at its creation, not at the first one's.
  Advance(minutes(59));
  // Counted from the first file's creation the age would be about 1 h 59 min; counted from the
  // second's it is 59 min, so d is appended.
  ASSERT_TRUE(r->Write("d\n").err.ok());
  EXPECT_EQ(Slurp(path), "c\nd\n");
}

TEST_F(FileRotatorTest, FailedRotationIsRetriedOnLaterLines) {
  std::string path = dir_.File("x.log");
  auto r = logger::NewFileRotator(path, 10, hours(1));
  ASSERT_TRUE(r->Write("0123456789AB\n").err.ok());  // 13 bytes: the next line rotates
  // A non-empty directory where the oldest copy would be removed blocks the rotation.
  dir_.Write("x.log.1", "one\n");
  dir_.Write("x.log.2", "two\n");
  dir_.Write("x.log.3", "three\n");
  ASSERT_EQ(::mkdir((path + ".4").c_str(), 0755), 0);
  dir_.Write("x.log.4/keep", "k");

  // The second try must fail the same way: the rotation stays due, and each refused line is
  // dropped with 0 bytes reported.
  for (int i = 0; i < 2; ++i) {
    auto w = r->Write("lost\n");
    ASSERT_FALSE(w.err.ok());
    EXPECT_EQ(w.err.error().message, "remove " + path + ".4: directory not empty");
    EXPECT_EQ(w.n, 0u);
  }
  EXPECT_EQ(Slurp(path), "0123456789AB\n") << "the current file is untouched";

  ASSERT_EQ(::unlink((path + ".4/keep").c_str()), 0);
  auto w = r->Write("kept\n");
  ASSERT_TRUE(w.err.ok()) << w.err.error().message;
  // Each copy has moved up by exactly one place, so the failed tries moved none of them.
  EXPECT_EQ(Slurp(path), "kept\n");
  EXPECT_EQ(Slurp(path + ".1"), "0123456789AB\n");
  EXPECT_EQ(Slurp(path + ".2"), "one\n");
  EXPECT_EQ(Slurp(path + ".3"), "two\n");
  EXPECT_EQ(Slurp(path + ".4"), "three\n");
}

TEST_F(FileRotatorTest, BaseFileRemovedUnderfootIsRecreatedAtRotation) {
  std::string path = dir_.File("x.log");
  auto r = logger::NewFileRotator(path, 5, hours(1));
  ASSERT_TRUE(r->Write("123456\n").err.ok());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The rename of the vanished base file fails; the next line starts over with a new file.
  auto w = r->Write("x\n");
  ASSERT_FALSE(w.err.ok());
  EXPECT_EQ(w.err.error().message, "rename " + path + " " + path + ".1: no such file or directory");
  // Line x is gone with the failed rename; a size of 2 shows that counting restarted with the new
  // file.
  ASSERT_TRUE(r->Write("y\n").err.ok());
  EXPECT_EQ(Slurp(path), "y\n");
  EXPECT_EQ(r->size(), 2);
}

TEST_F(FileRotatorTest, CloseReleasesTheFileAndWriteReopensIt) {
  std::string path = dir_.File("x.log");
  auto r = logger::NewFileRotator(path, 1000, hours(1));
  EXPECT_TRUE(r->Close().ok()) << "closing with nothing open is fine";
  ASSERT_TRUE(r->Write("a\n").err.ok());
  EXPECT_TRUE(r->Close().ok());
  ASSERT_TRUE(r->Write("b\n").err.ok());
  EXPECT_EQ(Slurp(path), "a\nb\n");
}

TEST_F(FileRotatorTest, RelativePathInTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The path is relative, so both writes must run inside the temporary directory. The old one is
  // restored before the checks, which could end the test early.
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto r = logger::NewFileRotator("rel.log", 3, hours(1));
  auto w1 = r->Write("1234\n");
  auto w2 = r->Write("5\n");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(w1.err.ok());
  ASSERT_TRUE(w2.err.ok());
  EXPECT_EQ(Slurp(dir_.File("rel.log.1")), "1234\n");
  EXPECT_EQ(Slurp(dir_.File("rel.log")), "5\n");
}

}  // namespace
