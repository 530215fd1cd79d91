// Named pipes for the tests of the configuration readings: a pipe in a directory of its own, and
// a writer thread that feeds it once a reader has opened it.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "rig/process.h"

namespace exporter_test {

inline void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline void HoldOpen(const std::atomic<bool>& stop) {
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A named pipe, removed with its directory.
class NamedPipe {
 public:
  NamedPipe() : path_(dir_.File("fifo")) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  const std::string& path() const { return path_; }

 private:
  rig::TempDir dir_;
  std::string path_;
};

// Writes into the pipe at `path`: `feed` runs once a reader has opened it (the writer gives up
// after `give_up` without one, or when stopped) and gets the write end and the stop flag; the
// pipe stays open for writing until `feed` returns.
class PipeWriter {
 public:
  using Feed = std::function<void(int fd, const std::atomic<bool>& stop)>;

  PipeWriter(std::string path, Feed feed,
             std::chrono::milliseconds give_up = std::chrono::seconds(5))
      : path_(std::move(path)) {
    writer_ = std::thread([this, feed = std::move(feed), give_up] {
      // Writing after the reader has gone fails instead of ending the test program.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      const auto end = std::chrono::steady_clock::now() + give_up;
      int fd = -1;
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        // Without a reader a non-blocking open fails: try again until one comes.
        fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (fd < 0) return;
      opened_ = true;
      feed(fd, stop_);
      ::close(fd);
    });
  }
  ~PipeWriter() { Stop(); }
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Ends the writer (a feed that holds the pipe open sees the stop flag) and waits for it.
  void Stop() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
  }
  // Whether a reader opened the pipe while this writer waited for one.
  bool opened() const { return opened_; }

 private:
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> opened_{false};
  std::thread writer_;
};

// A feed that writes `text` and closes the pipe.
inline PipeWriter::Feed Once(std::string text) {
  return [text = std::move(text)](int fd, const std::atomic<bool>&) { WriteAll(fd, text); };
}

}  // namespace exporter_test
