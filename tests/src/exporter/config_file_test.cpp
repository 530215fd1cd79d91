// Reading the configuration file with its bounds: regular files, devices and pipes.
#include "exporter/config_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "named_pipe.h"
#include "rig/process.h"

namespace exporter {
namespace {

using namespace std::chrono_literals;

using exporter_test::HoldOpen;
using exporter_test::NamedPipe;
using exporter_test::PipeWriter;
using exporter_test::WriteAll;

// A named pipe fed by `feed`; without one, nobody ever opens it for writing.
class Pipe {
 public:
  // An empty `feed` leaves `writer_` unset, so the pipe exists but has no writing end and a reader
  // never sees an end of file.
  explicit Pipe(PipeWriter::Feed feed) {
    if (feed) writer_.emplace(pipe_.path(), std::move(feed));
  }
  const std::string& path() const { return pipe_.path(); }

 private:
  // `pipe_` stands before `writer_` because members are built in this order and destroyed in
  // reverse: the pipe's path exists before the writer uses it, and the writer is gone before the
  // pipe is.
  NamedPipe pipe_;
  std::optional<PipeWriter> writer_;
};

// The limit is inclusive: 1000 bytes are read whole and 1001 are refused. `IsOpenFailed` separates
// a path that could not be opened from one that opened and was then refused, as its two opposite
// answers here show.
TEST(ReadWhole, RegularFilesUpToTheLimit) {
  rig::TempDir dir;
  const ReadLimits limits{1000, 10s};
  const std::string at_limit = dir.Write("a.yaml", std::string(1000, 'x'));
  auto read = ReadWhole(at_limit, limits);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(*read, std::string(1000, 'x'));

  const std::string over = dir.Write("b.yaml", std::string(1001, 'x'));
  read = ReadWhole(over, limits);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(
      read.error().message,
      "read " + over + ": file is larger than 1000 bytes, the limit for a configuration file");
  EXPECT_FALSE(IsOpenFailed(read.error()));

  const std::string missing = dir.File("none.yaml");
  read = ReadWhole(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "open " + missing + ": no such file or directory");
  EXPECT_TRUE(IsOpenFailed(read.error()));
}

// The device never reports an end of file, so this test ends only because reading stops at a size.
// No limits are passed, so the message also pins the default: 4 * 1024 * 1024 = 4194304 bytes.
TEST(ReadWhole, AnEndlessDeviceIsRefusedAtTheDefaultLimit) {
  auto read = ReadWhole("/dev/zero");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(
      read.error().message,
      "read /dev/zero: file is larger than 4194304 bytes, the limit for a configuration file");
}

TEST(ReadWhole, Pipes) {
  struct Case {
    std::string name;
    // A null feed stands for a pipe without a writer, see `Pipe`.
    PipeWriter::Feed feed;
    ReadLimits limits;
    std::string want;   // the text read, when `error` is empty
    std::string error;  // the error after the pipe's path
  };
  const Case cases[] = {
      {"written and closed",
       [](int fd, const auto&) { WriteAll(fd, "port: 9187\n"); },
       {1000, 10s},
       "port: 9187\n",
       ""},
      // Refused as soon as one byte more than the limit came, without waiting for more.
      {"one byte over the limit, left open",
       [](int fd, const auto& stop) {
         // The writer then keeps its end open. A reader that waited for the end of the file would
         // run into the 10s timeout and give the other error text.
         WriteAll(fd, std::string(1001, 'x'));
         HoldOpen(stop);
       },
       {1000, 10s},
       "",
       ": file is larger than 1000 bytes, the limit for a configuration file"},
      {"no writer ever", nullptr, {1000, 200ms}, "", ": no end of file within 200ms"},
      {"open without input",
       [](int, const auto& stop) { HoldOpen(stop); },
       {1000, 200ms},
       "",
       ": no end of file within 200ms"},
      {"fed slowly without end",
       [](int fd, const auto& stop) {
         // A byte comes about every 20ms, so a timeout counted anew for each read would never
         // fire. The 300ms must cover the whole reading, and the limit of 1 << 20 bytes is far out
         // of reach by then.
         while (!stop) {
           WriteAll(fd, "#");
           std::this_thread::sleep_for(20ms);
         }
       },
       {1 << 20, 300ms},
       "",
       ": no end of file within 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe(c.feed);
    const auto t0 = std::chrono::steady_clock::now();
    auto read = ReadWhole(pipe.path(), c.limits);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(*read, c.want);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, "read " + pipe.path() + c.error);
    }
    // The 2s allow for a slow machine: a case with a 200ms timeout must be back within 2.2s.
    EXPECT_LT(took, c.limits.timeout + 2s);
  }
}

// Whether a file's bytes come once is decided by what opened, whatever the path is called.
TEST(ReadFile, TellsWhatGivesItsBytesOnce) {
  rig::TempDir dir;
  const std::string regular = dir.Write("c.yaml", "port: 1\n");
  // Kept open until the end of the test, so that the /dev/fd path below leads to a regular file
  // although it looks like a device.
  const int held = ::open(regular.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  NamedPipe fifo;
  PipeWriter writer(fifo.path(), exporter_test::Once("port: 2\n"));
  struct Case {
    std::string path;
    bool ok;
    // Independent of `ok`: a directory opens but cannot be read, giving false and true, while a
    // missing file never opens, giving false and false.
    bool once;
  };
  const Case cases[] = {
      {regular, true, false},
      {"/dev/fd/" + std::to_string(held), true, false},
      {fifo.path(), true, true},
      {"/dev/null", true, true},
      {dir.File("none.yaml"), false, false},
      {dir.path(), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FileRead read = ReadFile(c.path);
    EXPECT_EQ(read.text.ok(), c.ok) << (read.text.ok() ? *read.text : read.text.error().message);
    EXPECT_EQ(read.once, c.once);
  }
  ::close(held);
}

}  // namespace
}  // namespace exporter
