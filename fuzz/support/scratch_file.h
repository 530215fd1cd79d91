// A file of the fuzz target's own, for readers that only take a path.
#pragma once

#include <string>
#include <string_view>

namespace fuzz {

// Created empty in $TMPDIR (else /tmp), rewritten for every input, removed when destroyed.
class ScratchFile {
 public:
  ScratchFile();
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& path() const { return path_; }
  // Replaces the whole content.
  void Write(std::string_view content);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace fuzz
