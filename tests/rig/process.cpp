/*
 * Runs child processes for tests and offers small helpers for files, loopback ports and HTTP.
 * RunCommand and Process both open output files in a TempDir, pass the descriptors to Spawn and
 * read the files back by name. Spawn prefers posix_spawn and falls back to fork, which it also
 * uses to change the user. Process keeps the decoded exit status in status_ once the child is
 * reaped, and its other methods go through Running to learn whether the PID may still be
 * signalled.
 */
#include "rig/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace rig {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string
  // and holds the real path afterwards.
  std::string tmpl = (fs::temp_directory_path() / "vx-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = File(name);
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

LoopbackListener ListenLoopback(int backlog) {
  // Not inherited by the programs a test starts.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialising leaves the port at 0, which asks the kernel to choose one; getsockname then
  // reads the choice back into the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return {};
  }
  return {fd, ntohs(a.sin_port)};
}

int FreePort() {
  // The kernel picks the port; it stays free once the socket closes.
  const LoopbackListener l = ListenLoopback(1);
  if (l.fd < 0) throw std::runtime_error("bind failed");
  close(l.fd);
  return l.port;
}

namespace {

// Merges through a map, so a name in extra replaces the inherited value and appears just once in
// the result.
std::vector<std::string> BuildEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    auto eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The returned pointers refer to the strings inside v, so v must outlive them and stay unchanged.
// The closing null is the end marker that the exec functions require.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv with stdio redirected to the given fds (-1 keeps /dev/null).
struct Identity {
  uid_t uid;
  gid_t gid;
};

std::optional<Identity> LookUp(const std::optional<std::string>& user) {
  // Only root can switch users, so for other callers the request is ignored and the child runs as
  // the current user. An unknown name throws when we are root.
  if (!user || geteuid() != 0) return std::nullopt;
  passwd* pw = getpwnam(user->c_str());
  if (!pw) throw std::runtime_error("no such user: " + *user);
  return Identity{pw->pw_uid, pw->pw_gid};
}

// posix_spawn in the child's own process group with the usual signal state; 0 when it cannot.
pid_t SpawnNoCopy(std::vector<char*>& argv, std::vector<char*>& envp, const std::string& cwd,
                  int in_fd, int out_fd, int err_fd) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&fa);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setpgroup(&attr, 0);
  // The mask, default signals and process group set above take effect only because their flags are
  // given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_USEVFORK);
  const int fds[3] = {in_fd, out_fd, err_fd};
  // Descriptors 0, 1 and 2 are set up in the child in this order; a negative entry opens /dev/null
  // for that stream.
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      posix_spawn_file_actions_adddup2(&fa, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_RDWR, 0);
    }
  }
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  // posix_spawnp returns an error number instead of setting errno. Any failure becomes 0, which
  // sends Spawn on to its fork path.
  if (posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

pid_t Spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            const std::string& cwd, int in_fd, int out_fd, int err_fd,
            std::optional<Identity> as = std::nullopt) {
  // The environment and both pointer arrays are built before the fork, so the child has no memory
  // to allocate between fork and exec.
  std::vector<std::string> envv = BuildEnv(env);
  auto cargv = CStrings(argv);
  auto cenv = CStrings(envv);
  if (!as) {
    // Without a change of user the child is started without copying this process: after a
    // fork every page the parent writes next takes a copy-on-write fault, which skews the
    // timings of benchmarks that start helpers between measurements.
    if (pid_t pid = SpawnNoCopy(cargv, cenv, cwd, in_fd, out_fd, err_fd); pid > 0) return pid;
    // Failures (no such program, bad directory) are reported the fork way, as exit statuses.
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // New process group so that stopping it also reaches its children.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDWR);
    dup2(in_fd >= 0 ? in_fd : devnull, 0);
    dup2(out_fd >= 0 ? out_fd : devnull, 1);
    dup2(err_fd >= 0 ? err_fd : devnull, 2);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and ignored signals survive exec, so both are reset here to match what
    // SpawnNoCopy does.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // The user ID has to change last: after setuid the child would no longer have the right to
    // change its groups. Status 125 marks a failure here, 126 a failed chdir and 127 a failed
    // exec.
    if (as && (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0))
      _exit(125);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execvpe(cargv[0], cargv.data(), cenv.data());
    // execvpe returns only on failure. _exit skips the exit handlers and stdio buffers inherited
    // from the test program, which would otherwise run or be flushed twice.
    _exit(127);
  }
  return pid;
}

// Maps a wait status to one number the way shells do: exit 3 gives 3, and death by SIGKILL (9)
// gives 128 + 9 = 137.
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

RunResult RunCommand(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env,
                     std::optional<std::string> stdin_text, std::optional<std::string> run_as) {
  // Output goes to files rather than pipes, so a child can write a lot to both streams without
  // blocking on a reader. The parent opens the files, so a child running as another user needs no
  // access to this directory.
  TempDir tmp;
  std::string out_path = tmp.File("out"), err_path = tmp.File("err"), in_path = tmp.File("in");
  int in_fd = -1;
  // Without stdin_text the child reads /dev/null; an empty string gives it an empty file, which
  // also reads as end of input.
  if (stdin_text) {
    tmp.Write("in", *stdin_text);
    in_fd = open(in_path.c_str(), O_RDONLY);
  }
  int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = Spawn(argv, env, "", in_fd, out_fd, err_fd, LookUp(run_as));
  close(out_fd);
  close(err_fd);
  if (in_fd >= 0) close(in_fd);
  int st = 0;
  // Retries when a signal interrupts the wait, so that the status is not read before the child has
  // ended.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  RunResult r;
  r.status = DecodeStatus(st);
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  return r;
}

RunResult Shell(const std::string& script) {
  return RunCommand({"sh", "-c", script});
}

Process::Process(Options opts) {
  // The output directory must be writable by the user the child runs as.
  if (opts.run_as && geteuid() == 0) {
    if (passwd* pw = getpwnam(opts.run_as->c_str())) {
      if (chown(out_dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        throw std::runtime_error("chown of the output directory failed");
      }
    }
  }
  auto as = LookUp(opts.run_as);
  int out_fd = open(out_dir_.File("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err_fd = open(out_dir_.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The -1 gives a background process /dev/null as its stdin, so it cannot take input from the
  // test's terminal.
  pid_ = Spawn(opts.argv, opts.env, opts.cwd, -1, out_fd, err_fd, as);
  close(out_fd);
  close(err_fd);
}

Process::~Process() {
  // A set status_ means the child has been reaped and its PID may belong to another process, so
  // nothing is signalled then.
  if (pid_ > 0 && !status_) Stop(std::chrono::milliseconds(3000));
}

bool Process::Running() {
  // A child can be reaped only once, so the first call that sees the exit stores the status and
  // later calls answer from it.
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = DecodeStatus(st);
    return false;
  }
  return true;
}

void Process::Signal(int sig) {
  // Running comes first because an exited but unreaped child still holds its PID; as long as it
  // returned true, the PID cannot have been reused.
  if (Running()) kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The state is checked before the deadline, so a zero timeout still reports a child that has
  // already ended.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int Process::Stop(std::chrono::milliseconds grace) {
  // A child that ended earlier just yields its stored status, and no signal is sent.
  if (!Running()) return *status_;
  kill(pid_, SIGTERM);
  if (auto st = Wait(grace)) {
    // A negative PID addresses a process group. The child leads its own group, so the group's ID
    // equals pid_.
    kill(-pid_, SIGKILL);  // leftovers of its process group
    return *st;
  }
  kill(-pid_, SIGKILL);
  // Signals the child directly as well, since after a fork the group exists only once the child
  // has reached setpgid.
  kill(pid_, SIGKILL);
  int st = 0;
  // Waiting without a limit is fine here because SIGKILL cannot be caught or ignored.
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = DecodeStatus(st);
  return *status_;
}

std::string Process::Stdout() const {
  return ReadFile(out_dir_.File("stdout"));
}
std::string Process::Stderr() const {
  return ReadFile(out_dir_.File("stderr"));
}

bool Process::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The predicate runs before the clock is checked, so it is called at least once. The timeout
    // does not interrupt a call in progress, so a slow predicate can overrun it.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string UrlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that values above 127 give valid table indexes: 0xC3 splits
  // into 12 and 3 and becomes "%C3", a space becomes "%20".
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

HttpResponse HttpGet(int port, const std::string& path,
                     const std::map<std::string, std::string>& headers, const std::string& method) {
  // ok stays false until the very end, so each early return below hands back an incomplete reply,
  // possibly with status and headers already filled in.
  HttpResponse resp;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return resp;
  }
  // Connection: close makes the server end the connection after its reply, which is how the read
  // loop knows it has everything.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return resp;
  }
  std::string raw;
  char buf[65536];
  // Generous bound: a scrape of a busy server may take a while.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most a second at a time, so that the overall deadline is checked even when the
    // server sends nothing.
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto hdr_end = raw.find("\r\n\r\n");
  if (hdr_end == std::string::npos) return resp;
  std::istringstream hs(raw.substr(0, hdr_end));
  std::string line;
  std::getline(hs, line);
  // "HTTP/1.1 200" is 12 characters long and its status code starts at offset 9.
  if (line.size() < 12) return resp;
  resp.status = std::atoi(line.c_str() + 9);
  while (std::getline(hs, line)) {
    // getline removes only the newline, so the carriage return of each CRLF is still there.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    // For a value made only of spaces the search returns npos, and erase then clears the whole
    // string.
    value.erase(0, value.find_first_not_of(' '));
    // A header that occurs more than once keeps its last value.
    resp.headers[name] = value;
  }
  std::string body = raw.substr(hdr_end + 4);
  // Indexing the map adds an empty transfer-encoding entry when the reply had none, so callers can
  // see that key in headers.
  if (resp.headers["transfer-encoding"] == "chunked") {
    std::string out;
    size_t pos = 0;
    while (pos < body.size()) {
      size_t eol = body.find("\r\n", pos);
      if (eol == std::string::npos) return resp;
      // The size line is hexadecimal. For "5\r\nhello\r\n0\r\n\r\n" eol is 1 and len 5, the data
      // starts at 3, and pos moves to 1 + 2 + 5 + 2 = 10, where size 0 ends the loop.
      size_t len = std::strtoul(body.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (len == 0) break;
      out += body.substr(eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    body = out;
  } else if (resp.headers.count("content-length")) {
    size_t len = std::strtoul(resp.headers["content-length"].c_str(), nullptr, 10);
    // A body shorter than announced counts as incomplete; extra bytes are cut off. Without either
    // header the body is whatever came before the close.
    if (body.size() < len) return resp;
    body.resize(len);
  }
  resp.body = body;
  resp.ok = true;
  return resp;
}

}  // namespace rig
