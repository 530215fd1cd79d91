// The command-line flag parser: typed flags, generated help and completion, argument files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// What a parse ends in. `exit_code` -1 means the values are set and the program goes on;
// otherwise `text` is to be written to `stream` and the process ended with `exit_code`.
struct Outcome {
  enum class Stream { kNone, kStdout, kStderr };
  int exit_code = -1;
  Stream stream = Stream::kNone;
  std::string text;

  bool Ends() const { return exit_code >= 0; }
};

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
  std::chrono::nanoseconds* Duration(std::string name, std::string help,
                                     std::chrono::nanoseconds def, char short_name = 0);
  // Gives an already defined flag a short form (the configuration module adds -h to help).
  void SetShort(std::string_view name, char short_name);
  // A one-line description of the program for the NAME section of its manual page (what
  // whatis and apropos show). The usage text does not show it.
  void SetSummary(std::string summary);

  // Parses the arguments after the program path. A generated output (help, man page,
  // completion) or an error is written and ends the process (status 0 or 1), as a flag parser
  // of this kind does. A second parse of the same arguments changes no value.
  void Parse(const std::vector<std::string>& args);

  // The parse core behind Parse: sets the values on success and returns what Parse would write
  // and the exit status, without writing or exiting. Once a parse has succeeded, later calls
  // change nothing and succeed.
  Outcome Evaluate(const std::vector<std::string>& args);

  // Generated texts. `width` is the output width in columns (see OutputWidth).
  std::string Usage(int width) const;
  std::string LongUsage(int width) const;
  std::string ManPage() const;
  std::string BashCompletionScript() const;
  std::string ZshCompletionScript() const;
  // The completions of the last of `words` (the words after the program name), one per line.
  std::string Completions(const std::vector<std::string>& words) const;

  const std::string& name() const;
  bool parsed() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The width for generated help: COLUMNS when it is a number, else the width of the terminal on
// standard error, else 80.
int OutputWidth();

// The base name of a program path ("/usr/bin/x" gives "x").
std::string BaseName(std::string_view path);

}  // namespace cli
