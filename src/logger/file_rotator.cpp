#include "logger/file_rotator.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "logger/errors.h"
#include "logger/logger_testing.h"

namespace logger {
namespace {

// Creates every missing directory of `dir` with 0755 (before the process mask).
void mkdirAll(const std::string& dir) {
  if (dir.empty()) return;
  for (std::size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    std::string prefix = dir.substr(0, pos);
    if (!prefix.empty() && prefix.back() != '/') {
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
        // A component we cannot make: the first write reports the reason.
        return;
      }
    }
    if (pos == std::string::npos) return;
  }
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::chrono::system_clock::time_point mtimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

FileRotator::FileRotator(std::string base_path, std::int64_t max_size,
                         std::chrono::nanoseconds max_age)
    : basePath_(std::move(base_path)), maxSize_(max_size), maxAge_(max_age) {}

FileRotator::~FileRotator() {
  (void)Close();
}

std::string FileRotator::getLogPath(int i) const {
  return basePath_ + "." + std::to_string(i);
}

base::Status FileRotator::setupCurrent() {
  if (current_ >= 0) return {};
  struct stat st;
  if (::stat(basePath_.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) return PathError("stat", basePath_, e);
    // The file is new and empty whatever an earlier, failed rotation left in size_.
    return openFresh();
  }
  int fd = ::open(basePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return PathError("open", basePath_, errno);
  current_ = fd;
  size_ = st.st_size;
  // A reopened file keeps its age: a restart after a long pause rotates on the first line.
  startTime_ = mtimeOf(st);
  return {};
}

bool FileRotator::shouldRotate() const {
  return size_ > maxSize_ || testing::Now() - startTime_ > maxAge_;
}

base::Status FileRotator::rotate() {
  if (current_ >= 0) {
    int fd = std::exchange(current_, -1);
    // The descriptor is gone even when close fails; the next line reopens the base file.
    if (::close(fd) != 0) return PathError("close", basePath_, errno);
  }
  for (int i = keepFiles - 1; i >= 1; --i) {
    std::string from = getLogPath(i);
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) continue;
    if (i == keepFiles - 1) {
      if (::unlink(from.c_str()) != 0) {
        // Maybe a directory; when both fail, rmdir's reason is the real one unless the
        // path was no directory at all.
        int e = errno;
        if (::rmdir(from.c_str()) != 0) {
          if (errno != ENOTDIR) e = errno;
          return PathError("remove", from, e);
        }
      }
    } else {
      std::string to = getLogPath(i + 1);
      if (::rename(from.c_str(), to.c_str()) != 0) return LinkError("rename", from, to, errno);
    }
  }
  std::string first = getLogPath(1);
  if (::rename(basePath_.c_str(), first.c_str()) != 0) {
    return LinkError("rename", basePath_, first, errno);
  }
  return openFresh();
}

base::Status FileRotator::openFresh() {
  int fd = ::open(basePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return PathError("open", basePath_, errno);
  current_ = fd;
  size_ = 0;
  startTime_ = testing::Now();
  return {};
}

FileRotator::WriteResult FileRotator::Write(std::string_view p) {
  if (auto st = setupCurrent(); !st.ok()) return {0, std::move(st)};
  if (shouldRotate()) {
    if (auto st = rotate(); !st.ok()) return {0, std::move(st)};
  }
  std::size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(current_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      size_ += static_cast<std::int64_t>(done);
      return {done, PathError("write", basePath_, e)};
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(done);
  return {done, {}};
}

base::Status FileRotator::Close() {
  if (current_ < 0) return {};
  int fd = std::exchange(current_, -1);
  if (::close(fd) != 0) return PathError("close", basePath_, errno);
  return {};
}

std::unique_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t max_bytes,
                                            std::chrono::nanoseconds max_age) {
  mkdirAll(dirOf(path));
  return std::make_unique<FileRotator>(std::move(path), max_bytes, max_age);
}

}  // namespace logger
