/*
 * Reads through ReadFile and keeps one result, errors included, for a path whose bytes come only
 * once.
 */
#include "exporter/config_text.h"

#include <utility>

namespace exporter {

ConfigText::Text ConfigText::Read(const std::string& path) {
  if (Kept(path)) return kept_;
  FileRead read = ReadFile(path, limits_);
  auto text = std::make_shared<const base::Result<std::string>>(std::move(read.text));
  if (read.once) {
    kept_path_ = path;
    kept_ = text;
  }
  return text;
}

}  // namespace exporter
