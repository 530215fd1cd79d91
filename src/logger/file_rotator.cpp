// Stand-in until the rotation lands: appends to the base path.
#include "logger/file_rotator.h"

#include <fcntl.h>
#include <unistd.h>

namespace logger {

FileRotator::FileRotator(std::string base_path, std::int64_t max_size,
                         std::chrono::nanoseconds max_age)
    : basePath_(std::move(base_path)), maxSize_(max_size), maxAge_(max_age) {}
FileRotator::~FileRotator() {
  (void)Close();
}

FileRotator::WriteResult FileRotator::Write(std::string_view p) {
  if (current_ < 0) current_ = ::open(basePath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (current_ < 0) return {0, base::Error("open " + basePath_ + ": failed")};
  ssize_t n = ::write(current_, p.data(), p.size());
  if (n < 0) return {0, base::Error("write " + basePath_ + ": failed")};
  size_ += n;
  return {static_cast<std::size_t>(n), {}};
}

base::Status FileRotator::Close() {
  if (current_ >= 0) ::close(current_);
  current_ = -1;
  return {};
}

std::unique_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t max_bytes,
                                            std::chrono::nanoseconds max_age) {
  return std::make_unique<FileRotator>(std::move(path), max_bytes, max_age);
}

}  // namespace logger
