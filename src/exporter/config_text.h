// The configuration file's text as its readings take it, one after another on one thread.
//
// A regular file is read anew by each reading, so that each sees the file as it is at its turn.
// Any other file (a named pipe, a device, /dev/fd/N, a shell's <(...)) gives its bytes once:
// what the first reading of it got, the text or the read error, is kept here, and the later
// readings of that path take it instead of finding the pipe drained. What is kept is bounded by
// the reading's limits (size and time) and lives as long as this object.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "exporter/config_file.h"

namespace exporter {

class ConfigText {
 public:
  using Text = std::shared_ptr<const base::Result<std::string>>;

  explicit ConfigText(ReadLimits limits = {}) : limits_(limits) {}
  // One kept text, owned here: the readings share this object, never a copy of it.
  ConfigText(const ConfigText&) = delete;
  ConfigText& operator=(const ConfigText&) = delete;

  // The text of `path`: the kept one when there is one for that path, else read now (and kept
  // when the file gives its bytes once).
  Text Read(const std::string& path);
  // True when `path` has a kept text: reading it does not touch the file.
  bool Kept(const std::string& path) const { return kept_ != nullptr && kept_path_ == path; }

 private:
  ReadLimits limits_;
  std::string kept_path_;
  Text kept_;
};

}  // namespace exporter
