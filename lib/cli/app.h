// The command-line flag parser: typed flags, generated help and completion, argument files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

class App {
 public:
  // `name` heads the usage text and every error line (the base name of argv[0]).
  explicit App(std::string name);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Flag definitions, in help order. The returned pointers stay valid for the App's life and
  // hold the default until a parse sets them. `short_name` 0 means no short form.
  std::string* String(std::string name, std::string help, std::string def, char short_name = 0);
  bool* Bool(std::string name, std::string help, char short_name = 0);
  int64_t* Int(std::string name, std::string help, int64_t def, char short_name = 0);
  std::chrono::nanoseconds* Duration(std::string name, std::string help, std::chrono::nanoseconds def,
                                     char short_name = 0);
  // Gives an already defined flag a short form (the configuration module adds -h to help).
  void SetShort(std::string_view name, char short_name);

  // Parses the arguments after the program path. A generated output (help, man page,
  // completion) or an error is written and ends the process (status 0 or 1), as a flag parser
  // of this kind does. A second parse of the same arguments changes no value.
  void Parse(const std::vector<std::string>& args);

  const std::string& name() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cli
