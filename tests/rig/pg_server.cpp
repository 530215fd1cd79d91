#include "rig/pg_server.h"

#include "rig/process.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace rig {
namespace fs = std::filesystem;

namespace {

struct MajorSource {
  int major;
  std::string suite;  // "host": this machine's package
};

// VX_PG_MAJORS is tests/rig/pg_majors as "13:bullseye,15:host,...", put in by CMake.
const std::vector<MajorSource>& Table() {
  static const std::vector<MajorSource> table = [] {
    std::vector<MajorSource> t;
    std::stringstream in(VX_PG_MAJORS);
    std::string item;
    while (std::getline(in, item, ',')) {
      const auto colon = item.find(':');
      if (colon == std::string::npos) continue;
      t.push_back({std::stoi(item.substr(0, colon)), item.substr(colon + 1)});
    }
    std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.major < b.major; });
    return t;
  }();
  return table;
}

constexpr const char* kHost = "host";

std::string Bin(int major) {
  return "/usr/lib/postgresql/" + std::to_string(major) + "/bin/";
}

// The postgres user of a root, from its own /etc/passwd (its ids need not be this machine's).
bool RootUser(const std::string& root, uid_t* uid, gid_t* gid) {
  std::ifstream in(root + "/etc/passwd");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string field;
    while (std::getline(ls, field, ':')) f.push_back(field);
    if (f.size() >= 4 && f[0] == "postgres") {
      *uid = static_cast<uid_t>(std::stoul(f[2]));
      *gid = static_cast<gid_t>(std::stoul(f[3]));
      return true;
    }
  }
  return false;
}

// Run by unshare in a mount namespace of its own: the mounts the server needs, then the program
// as the root's postgres user with a clean environment. Every step execs, so the PID stays.
constexpr const char* kEnterRoot =
    "set -e; r=$1; u=$2; g=$3; shift 3;"
    "mount -t proc proc \"$r/proc\";"
    "mount --bind /dev \"$r/dev\";"
    "mount -t tmpfs -o mode=1777 tmpfs \"$r/dev/shm\";"
    "exec chroot --userspec=\"$u:$g\" --groups=\"$g\" \"$r\" /usr/bin/env -i LANG=C.UTF-8 "
    "HOME=/var/lib/postgresql PATH=/usr/bin:/bin \"$@\"";
// The same for a user other than root, in a user namespace of its own where that user is the
// root's postgres user: proc is bound, since a fresh one needs a PID namespace of its own too.
constexpr const char* kEnterRootUnprivileged =
    "set -e; r=$1; shift;"
    "mount --rbind /proc \"$r/proc\";"
    "mount --rbind /dev \"$r/dev\";"
    "mount -t tmpfs -o mode=1777 tmpfs \"$r/dev/shm\";"
    "exec chroot \"$r\" /usr/bin/env -i LANG=C.UTF-8 HOME=/var/lib/postgresql "
    "PATH=/usr/bin:/bin \"$@\"";

// Whether a mount namespace here can make every mount private. Inside a chroot "/" is no mount
// point and it cannot: there the root's own directory is made a private mount instead, so that
// what a server mounts under it, in a namespace of its own, stays in that namespace.
bool PrivateNamespaces() {
  static const bool ok =
      RunCommand({"unshare", "--mount", "--propagation", "private", "true"}).status == 0;
  return ok;
}

bool MakePrivateMount(const std::string& dir) {
  static std::mutex mu;
  static std::set<std::string> done;
  std::lock_guard lock(mu);
  if (done.count(dir)) return true;
  const auto r = RunCommand({"sh", "-c",
                             "mountpoint -q \"$1\" || mount --bind \"$1\" \"$1\"; "
                             "mount --make-private \"$1\"",
                             "private-mount", dir});
  if (r.status != 0) {
    ADD_FAILURE() << "cannot make " << dir << " a private mount: " << r.err;
    return false;
  }
  done.insert(dir);
  return true;
}

}  // namespace

std::vector<int> Majors() {
  std::vector<int> out;
  for (const auto& m : Table()) out.push_back(m.major);
  return out;
}

std::optional<PgServer> PgServer::Find(int major) {
  return FindIn(major, kRoots);
}

std::optional<PgServer> PgServer::FindIn(int major, const std::string& roots) {
  const auto& table = Table();
  const auto it = std::find_if(table.begin(), table.end(),
                               [&](const MajorSource& m) { return m.major == major; });
  if (it == table.end()) {
    ADD_FAILURE() << "PostgreSQL " << major
                  << " is not one of the rig's majors (tests/rig/pg_majors)";
    return std::nullopt;
  }
  PgServer s;
  s.major_ = major;
  const std::string server = Bin(major) + "postgres";
  if (it->suite == kHost) {
    if (access(server.c_str(), X_OK) != 0) {
      ADD_FAILURE() << "PostgreSQL " << major << " has no server at " << server
                    << ": install postgresql-" << major << " (bash scripts/setup)";
      return std::nullopt;
    }
    if (geteuid() == 0) {
      passwd* pw = getpwnam("postgres");
      if (!pw) {
        ADD_FAILURE() << "no postgres user on this machine for PostgreSQL " << major;
        return std::nullopt;
      }
      s.uid_ = pw->pw_uid;
      s.gid_ = pw->pw_gid;
      s.own_user_ = true;
    }
    return s;
  }
  s.root_ = roots + it->suite;
  if (access(s.Outside(server).c_str(), X_OK) != 0) {
    ADD_FAILURE() << "PostgreSQL " << major << " has no root at " << s.root_ << " (Debian "
                  << it->suite << " with postgresql-" << major << ", no " << s.Outside(server)
                  << "): build it with `bash scripts/pg_roots` as root";
    return std::nullopt;
  }
  if (!RootUser(s.root_, &s.uid_, &s.gid_)) {
    ADD_FAILURE() << "the root " << s.root_ << " has no postgres user";
    return std::nullopt;
  }
  // Root hands the files to the root's postgres user; another user keeps them as its own.
  s.own_user_ = geteuid() == 0;
  // A user namespace keeps its mounts to itself wherever it is made.
  if (s.own_user_ && !PrivateNamespaces() && !MakePrivateMount(s.root_)) return std::nullopt;
  return s;
}

std::string PgServer::Inside(const std::string& path) const {
  if (!root_.empty() && path.starts_with(root_ + "/")) return path.substr(root_.size());
  return path;
}

std::vector<std::string> PgServer::Command(const std::string& program,
                                           const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  if (root_.empty()) {
    argv = {"env", "LANG=C.UTF-8", Bin(major_) + program};
  } else if (geteuid() == 0) {
    argv = {"unshare",
            "--mount",
            "--propagation",
            PrivateNamespaces() ? "private" : "unchanged",
            "--",
            "sh",
            "-c",
            kEnterRoot,
            "enter-root",
            root_,
            std::to_string(uid_),
            std::to_string(gid_),
            Bin(major_) + program};
  } else {
    argv = {"unshare", "--user", "--map-user=" + std::to_string(uid_),
            "--map-group=" + std::to_string(gid_), "--keep-caps", "--mount",
            // Shared mounts are slaves in a user namespace's mount namespace: nothing mounted in
            // there reaches this one, also where "/" is no mount point (a chroot).
            "--propagation", "unchanged", "--", "sh", "-c", kEnterRootUnprivileged, "enter-root",
            root_, Bin(major_) + program};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::optional<std::string> PgServer::StartAs() const {
  // In a root, the wrapper changes to the root's user after mounting.
  if (root_.empty() && own_user_) return std::string("postgres");
  return std::nullopt;
}

std::string PgServer::MakeDir(const std::string& prefix) const {
  std::string tmpl = Outside("/tmp/" + prefix + "-XXXXXX");
  if (!mkdtemp(tmpl.data())) {
    ADD_FAILURE() << "mkdtemp failed for " << tmpl;
    return "";
  }
  chmod(tmpl.c_str(), 0755);
  Give(tmpl);
  return tmpl;
}

void PgServer::Give(const std::string& path) const {
  if (!own_user_ || geteuid() != 0) return;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(path, ec)) {
    if (lchown(e.path().c_str(), uid_, gid_) != 0) {
    }
  }
  if (chown(path.c_str(), uid_, gid_) != 0) {
  }
}

}  // namespace rig
