/*
 * Reads the whole file into memory and then cuts it into lines, so an overlong line is noticed
 * only after the last read.
 */
#include "velmora/file_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

namespace {
constexpr size_t kMaxLine = 64 * 1024;
}

base::Error SysError(const std::string& op, const std::string& path, int err) {
  return base::Error(op + " " + path + ": " + std::strerror(err));
}

base::Result<std::vector<std::string>> ReadFileLines(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    size_t end = nl == std::string::npos ? content.size() : nl;
    // The length counts a trailing "\r" but not the "\n": 65535 bytes pass, 65536 fail.
    if (end - pos >= kMaxLine) return base::Error("read " + path + ": token too long");
    size_t stop = end;
    if (stop > pos && content[stop - 1] == '\r') --stop;
    lines.emplace_back(content, pos, stop - pos);
    // A last line without a line end is kept, while "a\n" gives just "a" and no empty line after
    // it.
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

}  // namespace velmora
