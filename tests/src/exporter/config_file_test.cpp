// Reading the configuration file with its bounds: regular files, devices and pipes.
#include "exporter/config_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "rig/process.h"

namespace exporter {
namespace {

using namespace std::chrono_literals;

// A named pipe with a writer thread: `feed` runs once a reader has opened the pipe (the writer
// gives up after a few seconds without one) and gets the write end and a stop flag; the pipe
// stays open for writing until `feed` returns.
class Pipe {
 public:
  using Feed = std::function<void(int fd, const std::atomic<bool>& stop)>;

  explicit Pipe(Feed feed) : path_(dir_.File("fifo")) {
    if (mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    if (!feed) return;
    writer_ = std::thread([this, feed] {
      // Writing after the reader has gone fails instead of ending the test program.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      const auto give_up = std::chrono::steady_clock::now() + 5s;
      int fd = -1;
      while (!stop_ && std::chrono::steady_clock::now() < give_up) {
        // Without a reader a non-blocking open fails: try again until one comes.
        fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) break;
        std::this_thread::sleep_for(5ms);
      }
      if (fd < 0) return;
      feed(fd, stop_);
      ::close(fd);
    });
  }
  ~Pipe() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
  }

  const std::string& path() const { return path_; }

 private:
  rig::TempDir dir_;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    if (n < 0) std::this_thread::sleep_for(1ms);
  }
}

void HoldOpen(const std::atomic<bool>& stop) {
  while (!stop) std::this_thread::sleep_for(5ms);
}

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
    Pipe::Feed feed;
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
    EXPECT_LT(took, c.limits.timeout + 2s);
  }
}

}  // namespace
}  // namespace exporter
