/*
 * Holds one temporary file open for the object's lifetime and rewrites it in place, so its path
 * stays the same across writes.
 */
#include "support/scratch_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "support/marker.h"

namespace fuzz {

ScratchFile::ScratchFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/vx_fuzz_XXXXXX";
  // mkstemp fills in the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = ::mkstemp(name.data());
  if (fd_ < 0) Fail("cannot create a scratch file", {pattern});
  path_ = name.data();
}

ScratchFile::~ScratchFile() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

void ScratchFile::Write(std::string_view content) {
  // Without this, shorter content would keep the old tail.
  if (::ftruncate(fd_, 0) != 0) Fail("cannot empty the scratch file", {path_});
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n =
        ::pwrite(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("cannot write the scratch file", {path_});
    // A short write goes on from the new offset.
    done += static_cast<size_t>(n);
  }
}

}  // namespace fuzz
