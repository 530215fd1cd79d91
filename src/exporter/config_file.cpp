#include "exporter/config_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/unique_fd.h"
#include "cli/duration.h"
#include "cli/strconv.h"

namespace exporter {
namespace {

using Fd = base::UniqueFd;

constexpr size_t kChunk = 64 << 10;

base::Result<std::string> ReadToEnd(const Fd& fd, const std::string& path,
                                    const ReadLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  std::string data;
  for (;;) {
    // A pipe nobody has opened for writing yet reads as ended at once; waiting for input first
    // lets a writer that comes in time be read.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    const int wait = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    const int ready = wait > 0 ? ::poll(&p, 1, wait) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::Error(cli::PathError("read", path, errno));
    if (ready == 0) {
      return base::Error("read " + path + ": no end of file within " +
                         cli::FormatDuration(limits.timeout));
    }
    const size_t size = data.size();
    data.resize(size + std::min(kChunk, limits.max_bytes + 1 - size));
    const ssize_t n = ::read(fd.get(), data.data() + size, data.size() - size);
    const int err = errno;
    data.resize(size + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && (err == EINTR || err == EAGAIN)) continue;
    if (n < 0) return base::Error(cli::PathError("read", path, err));
    if (n == 0) return data;
    if (data.size() > limits.max_bytes) {
      return base::Error("read " + path + ": file is larger than " +
                         std::to_string(limits.max_bytes) +
                         " bytes, the limit for a configuration file");
    }
  }
}

}  // namespace

FileRead ReadFile(const std::string& path, const ReadLimits& limits) {
  // Without O_NONBLOCK, opening a pipe waits for a writer with no end.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return {base::Error(cli::PathError("open", path, errno), error::kOpenFailed)};
  }
  // What was opened decides, not its name: /dev/fd/N of a regular file reads anew like the file.
  struct stat st;
  const bool once = ::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode);
  return {ReadToEnd(fd, path, limits), once};
}

base::Result<std::string> ReadWhole(const std::string& path, const ReadLimits& limits) {
  return ReadFile(path, limits).text;
}

}  // namespace exporter
