// Inside of cli::App, shared by the parser and the generated texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/app.h"

namespace cli {

struct Flag {
  enum class Kind { kBool, kString, kInt, kDuration };
  // What a parser-owned flag produces when given.
  enum class Output { kNone, kHelp, kHelpLong, kHelpMan, kCompletionBash, kScriptBash, kScriptZsh };

  std::string name;
  std::string help;
  char short_name = 0;
  bool hidden = false;
  Kind kind = Kind::kBool;
  Output output = Output::kNone;

  bool b = false;
  std::string s, s_def;
  int64_t i = 0, i_def = 0;
  std::chrono::nanoseconds d{0}, d_def{0};

  bool IsBool() const { return kind == Kind::kBool; }
  // "=" and the placeholder are added for non-boolean flags.
  std::string Placeholder() const;
  // "-c, --config=..." or "    --insecure".
  std::string Column() const;
  void Reset();
};

struct App::Impl {
  std::string name;
  std::string summary;
  std::vector<std::unique_ptr<Flag>> flags;
  bool parsed = false;

  Flag* Find(std::string_view long_name) const;
  Flag* FindShort(std::string_view letter) const;
  Flag& Add(std::string name, std::string help, char short_name, Flag::Kind kind);
};

}  // namespace cli
