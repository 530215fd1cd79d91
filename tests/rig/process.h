// Child processes for tests: started with captured output, always stopped by PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rig {

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to File(name) and returns that path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();

// A socket listening on 127.0.0.1 at a port the kernel picked; `fd` is -1 when that failed.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};
LoopbackListener ListenLoopback(int backlog);

// Runs a command to completion, returning its exit status and captured output.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};
RunResult RunCommand(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env = {},
                     std::optional<std::string> stdin_text = std::nullopt,
                     std::optional<std::string> run_as = std::nullopt);
// Convenience: `sh -c script`.
RunResult Shell(const std::string& script);

// A background process whose stdout and stderr go to files; killed (by PID) when destroyed.
class Process {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added to (or replacing in) the current environment
    std::string cwd;
    std::optional<std::string> run_as;  // OS user to run as (via runuser) when we are root
  };
  explicit Process(Options opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // Waits for exit up to `timeout`; returns the exit status (128 + signal when killed) or none.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; returns the status.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  std::string Stdout() const;
  std::string Stderr() const;
  // Polls `pred` every 20 ms until it holds or `timeout` passes.
  static bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  TempDir out_dir_;
};

// Plain HTTP/1.1 over loopback, one request per connection.
struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool ok = false;  // false when no complete reply arrived
};
HttpResponse HttpGet(int port, const std::string& path,
                     const std::map<std::string, std::string>& headers = {},
                     const std::string& method = "GET");

// Percent-encodes everything but letters, digits and "-_.~", as a query value needs.
std::string UrlEncode(const std::string& s);

}  // namespace rig
