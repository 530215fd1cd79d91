// The log file writer of the configured stage: size- and age-rotated, five files kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace logger {

// Not thread-safe on its own: the logger serialises every call under its lock.
class FileRotator {
 public:
  struct WriteResult {
    std::size_t n = 0;  // bytes that reached the file
    base::Status err;
  };

  FileRotator(std::string base_path, std::int64_t max_size, std::chrono::nanoseconds max_age);
  ~FileRotator();
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Writes one formatted line, opening or rotating the file first when needed.
  WriteResult Write(std::string_view p);
  // Closes the current file, if any; the process itself leaves it open until exit.
  base::Status Close();

  const std::string& basePath() const { return basePath_; }
  std::int64_t size() const { return size_; }
  static constexpr int keepFiles = 5;

 private:
  base::Status setupCurrent();
  // Creates the base file anew, empty, as the current one.
  base::Status openFresh();
  bool shouldRotate() const;
  base::Status rotate();
  std::string getLogPath(int i) const;

  std::string basePath_;
  std::int64_t maxSize_;
  std::chrono::nanoseconds maxAge_;
  int current_ = -1;  // file descriptor, -1 when none is open
  std::int64_t size_ = 0;
  std::chrono::system_clock::time_point startTime_{};
};

// Makes the missing directories of `path` (0755; failures surface at the first write) and
// returns a rotator with no file open yet.
std::unique_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t max_bytes,
                                            std::chrono::nanoseconds max_age);

}  // namespace logger
