/*
 * Loads the user's collectors from a list of files, in order, stopping at the first refusal. Each
 * file is checked by its type and mode, read as text, parsed as YAML and decoded entry by entry.
 * One TakenNames, seeded with the built-in names, runs through all the files, so a name taken in
 * one is known when the next is decoded. LoadCollectors puts the file's path in front of whatever
 * error comes back.
 */
#include "exporter/collectors_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

#include "cli/strconv.h"
#include "exporter/collector_entry.h"
#include "exporter/collector_keys.h"
#include "exporter/collector_names.h"
#include "exporter/config_file.h"
#include "exporter/config_yaml.h"

namespace exporter {
namespace {

// The parser's own errors start so; here the file stands in front instead.
constexpr std::string_view kYamlPrefix = "yaml: ";

// Only a regular file that nobody but its owner (and root) may write.
base::Status CheckFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Error(cli::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Error("not a regular file");
  // Either write bit is enough to refuse: 0664 is reported as writable by its group, 0666 as
  // writable by others, since that bit decides the wording first.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return base::Error(std::string("writable by ") +
                       ((st.st_mode & S_IWOTH) != 0 ? "others" : "its group") + " (mode " + mode +
                       "); its statements run with the exporter's credentials");
  }
  return {};
}

base::Result<std::string> ReadCollectorsText(const std::string& path) {
  if (auto st = CheckFile(path); !st.ok()) return st.error();
  FileRead read = ReadFile(path);
  // Swapped for something else since it was looked at.
  if (read.text.ok() && read.once) return base::Error("not a regular file");
  return std::move(read.text);
}

// The collectors of one file's text, taking their names into `taken`.
base::Status DecodeFile(const std::string& path, std::string_view text, TakenNames& taken,
                        std::vector<areas::UserCollector>& out) {
  auto doc = yaml::Parse(text);
  if (!doc.ok()) {
    std::string message = doc.error().message;
    if (message.starts_with(kYamlPrefix)) message.erase(0, kYamlPrefix.size());
    return base::Error(std::move(message));
  }
  // A text that is empty or only comments has no root, so this must come before root() is
  // dereferenced.
  if (!doc->present()) return base::Error("line 1: no collectors key");
  auto keys = MappingKeys::Of(*doc->root(), "the file", {"collectors"});
  if (!keys.ok()) return keys.error();
  const yaml::Node* list = keys->Get("collectors");
  if (list == nullptr) return AtLine(*doc->root(), "no collectors key");
  if (list->kind != yaml::Node::Kind::kSequence) {
    return AtLine(*list, "collectors must be a list of collectors");
  }
  for (const yaml::Node* entry : list->children) {
    auto uc = DecodeCollector(*entry, taken);
    if (!uc.ok()) return uc.error();
    // The file must be set before Take, which copies it into the holder, and Take must run before
    // `uc` is moved from.
    uc->file = path;
    taken.Take(*uc);
    out.push_back(std::move(*uc));
  }
  return {};
}

}  // namespace

base::Result<std::vector<areas::UserCollector>> LoadCollectors(
    const std::vector<std::string>& paths) {
  std::vector<areas::UserCollector> out;
  if (paths.empty()) return out;
  TakenNames taken = TakenNames::BuiltIn();
  for (const std::string& path : paths) {
    auto text = ReadCollectorsText(path);
    base::Status st = text.ok() ? DecodeFile(path, *text, taken, out) : base::Status(text.error());
    if (!st.ok()) return base::Error("collectors file " + path + ": " + st.error().message);
  }
  return out;
}

}  // namespace exporter
