// The server programs of one PostgreSQL major and how to run them: this machine's own package,
// or a root file system of a Debian suite (built by scripts/pg_roots, see tests/rig/pg_majors)
// entered through chroot in a mount namespace of the program's own, so that the mounts it needs
// (proc, /dev, a fresh /dev/shm) vanish with it and never meet another test's. As root the
// program runs as the root's postgres user; as any other user, in a user namespace of its own
// in which that user is the root's postgres user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace rig {

// The majors the rig runs, ascending.
std::vector<int> Majors();

class PgServer {
 public:
  // The programs of `major`; fails the calling test (ADD_FAILURE), naming what is missing and
  // how to build it, and returns none when they cannot be run here.
  static std::optional<PgServer> Find(int major);
  // The same with the roots under `roots` + "<suite>" instead of scripts/pg_roots' place.
  static std::optional<PgServer> FindIn(int major, const std::string& roots);
  // Where scripts/pg_roots puts the roots: this + "<suite>".
  static constexpr const char* kRoots = "/var/tmp/vx-pgroot-";

  int major() const { return major_; }
  // The root file system the programs run in; "" for this machine's package.
  const std::string& root() const { return root_; }
  // The path the test process sees for `path` as the server sees it, and the reverse.
  std::string Outside(const std::string& path) const { return root_ + path; }
  std::string Inside(const std::string& path) const;

  // The argv of server program `program` (initdb, postgres, pg_basebackup, ...) run as the
  // server's user with LANG=C.UTF-8, and the user that argv must be started as (for Process and
  // RunCommand). In a root, the argv's PID is the program's own: signals reach it directly.
  std::vector<std::string> Command(const std::string& program,
                                   const std::vector<std::string>& args) const;
  std::optional<std::string> StartAs() const;

  // A fresh directory under the server's /tmp, owned by the server's user; returns the outside
  // path, or "" after failing the calling test.
  std::string MakeDir(const std::string& prefix) const;
  // Gives `path` and everything under it to the server's user (when we are root).
  void Give(const std::string& path) const;

 private:
  int major_ = 0;
  std::string root_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool own_user_ = false;  // uid_/gid_ hold the server's user
};

}  // namespace rig
