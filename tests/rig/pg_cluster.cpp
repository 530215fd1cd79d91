/*
 * Builds a private PostgreSQL server for a test, runs SQL on it through psql and clears it away
 * afterwards. Start looks up the major's programs and passes them to Init, which runs initdb,
 * writes the configuration, launches the server and creates the roles. Files are written by the
 * test process under its own view of the paths, then handed to the server's user before the first
 * launch. Init and StartAgain share Launch, which sets server_; Stop and a failed Launch clear it,
 * and running, Stop and ServerLog take null as no server.
 */
#include "rig/pg_cluster.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gotext/quote.h"

namespace rig {
namespace fs = std::filesystem;

namespace {

// Does nothing unless run as root. The iterator visits what lies under `path` but not `path`
// itself, hence the last chown; lchown changes a symbolic link rather than its target. A failed
// change of owner is passed over.
void GiveToServerUser(const std::string& path) {
  if (geteuid() != 0) return;
  passwd* pw = getpwnam("postgres");
  if (!pw) return;
  for (auto& e : fs::recursive_directory_iterator(path)) {
    if (lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    }
  }
  if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
  }
}

// The temporary stream is closed at the end of the statement, so the text is in the file before a
// server is launched to read it.
void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

// `set -e` ends the script at the first failing openssl, which the exit status then shows. `dir`
// stands between single quotes, so it must hold none itself. The key gets mode 600 because the
// server refuses one that others may read.
bool MakeCertificates(const std::string& dir) {
  // A CA of the cluster's own and a server certificate for localhost and 127.0.0.1.
  std::string script =
      "set -e; cd '" + dir +
      "';"
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=vx test CA' "
      "  -keyout ca.key -out ca.crt 2>/dev/null;"
      "openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout server.key "
      "  -out server.csr 2>/dev/null;"
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext;"
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
      "  -extfile server.ext -out server.crt 2>/dev/null;"
      "chmod 600 server.key";
  return Shell(script).status == 0;
}

}  // namespace

const char* const kPortTaken = "could not create any TCP/IP sockets";

std::optional<std::string> ServerRunAs() {
  if (geteuid() == 0) return std::string("postgres");
  return std::nullopt;
}

std::string MakeServerDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    ADD_FAILURE() << "mkdtemp failed";
    return "";
  }
  // mkdtemp makes the directory with mode 0700; users other than its owner must be able to enter
  // it.
  chmod(tmpl.c_str(), 0755);
  GiveToServerUser(tmpl);
  return tmpl;
}

std::unique_ptr<PgCluster> PgCluster::Start(const PgOptions& opts) {
  auto programs = PgServer::Find(opts.major);
  if (!programs) return nullptr;
  std::unique_ptr<PgCluster> c(new PgCluster(std::move(*programs)));
  // On failure `c` goes out of scope here, and its destructor stops whatever was launched and
  // removes the directory.
  if (!c->Init(opts)) return nullptr;
  return c;
}

bool PgCluster::Init(const PgOptions& opts) {
  const std::string encryption = opts.password_encryption.empty()
                                     ? DefaultPasswordEncryption(opts.major)
                                     : opts.password_encryption;
  if (encryption != "md5" && encryption != "scram-sha-256") {
    ADD_FAILURE() << "password_encryption is md5 or scram-sha-256, not " << encryption;
    return false;
  }
  dir_ = server_programs_.MakeDir("vx-pg");
  if (dir_.empty()) return false;
  data_dir_ = dir_ + "/data";
  sock_dir_ = dir_;
  port_ = FreePort();
  // The same directory as the server sees it, for argv and configuration values; this process
  // opens files through dir_. With a root at /var/tmp/vx-pgroot-bullseye, dir_ is
  // /var/tmp/vx-pgroot-bullseye/tmp/vx-pg-XXXXXX and `inside` is /tmp/vx-pg-XXXXXX. For this
  // machine's package the two are equal.
  const std::string inside = ServerPath(dir_);

  std::vector<std::string> initdb = {"-D",       inside + "/data",   "-U",
                                     "postgres", "--locale=C.UTF-8", "-E",
                                     "UTF8",     "--auth=trust",     "--no-sync"};
  // From 18 initdb turns data checksums on; every major's cluster is made alike.
  if (major() >= 18) initdb.push_back("--no-data-checksums");
  auto init = RunCommand(server_programs_.Command("initdb", initdb), {}, std::nullopt,
                         server_programs_.StartAs());
  if (init.status != 0) {
    ADD_FAILURE() << "initdb of PostgreSQL " << major() << " failed: " << init.out << init.err;
    return false;
  }
  // Durability is switched off for speed, as the data is thrown away. wal_level and
  // max_wal_senders are what let PgStandby copy this cluster and stream from it.
  std::string conf = "\nport = " + std::to_string(port_) +
                     "\nlisten_addresses = '127.0.0.1'"
                     "\nunix_socket_directories = '" +
                     inside +
                     "'"
                     "\npassword_encryption = " +
                     encryption +
                     "\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off"
                     "\nshared_buffers = 16MB\nmax_connections = 100"
                     "\nwal_level = replica\nmax_wal_senders = 5\nhot_standby = on"
                     "\ntrack_activities = on\ntrack_counts = on"
                     "\nlog_min_messages = warning\n";
  if (opts.ssl) {
    if (!MakeCertificates(dir_)) {
      ADD_FAILURE() << "making certificates failed";
      return false;
    }
    conf += "ssl = on\nssl_cert_file = '" + inside + "/server.crt'\nssl_key_file = '" + inside +
            "/server.key'\nssl_ca_file = '" + inside + "/ca.crt'\n";
  }
  // These come last because the last line for a setting wins: a test's "shared_buffers = 32MB"
  // beats the 16MB above.
  for (const auto& l : opts.conf) conf += l + "\n";
  Append(data_dir_ + "/postgresql.conf", conf);

  // The first line that matches a connection decides, so a test's own lines go in front and the
  // vx_ roles come before the general trust line. Over TCP vx_md5 stops at its md5 line, while
  // vx_trust falls through to "host all all".
  std::string hba;
  for (const auto& l : opts.hba_first) hba += l + "\n";
  hba +=
      "local all all trust\n"
      "local replication all trust\n"
      "host all vx_password 127.0.0.1/32 password\n"
      "host all vx_md5 127.0.0.1/32 md5\n"
      "host all vx_monitor 127.0.0.1/32 md5\n"
      "host all vx_scram 127.0.0.1/32 scram-sha-256\n"
      "host all all 127.0.0.1/32 trust\n"
      "host replication all 127.0.0.1/32 trust\n";
  std::ofstream(data_dir_ + "/pg_hba.conf", std::ios::trunc) << hba;
  // Must follow the writes above: files made by root, the mode 600 key among them, would otherwise
  // be closed to the server. The later Append keeps the owner of the existing file.
  server_programs_.Give(dir_);

  // The port was free when picked, yet anything may take it before the server binds it (an
  // outgoing connection's port, say): then the server tries another.
  for (int attempt = 1;; ++attempt) {
    std::string why;
    if (Launch(&why)) break;
    // Only a taken port is worth another try, and the fifth failed launch is final; any other
    // cause fails at once.
    if (attempt == 5 || why.find(kPortTaken) == std::string::npos) {
      ADD_FAILURE() << "postgres " << major() << " did not start: " << why;
      return false;
    }
    port_ = FreePort();
    // Added below the old port line, which it overrides.
    Append(data_dir_ + "/postgresql.conf", "port = " + std::to_string(port_) + "\n");
  }
  // Each role's password is stored the way its method needs, whatever the server's default.
  auto roles = TryPsql(
      "CREATE ROLE vx_trust LOGIN;"
      "SET password_encryption = 'md5';"
      "CREATE ROLE vx_password LOGIN PASSWORD 'pw-secret';"
      "CREATE ROLE vx_md5 LOGIN PASSWORD 'md5-secret';"
      "SET password_encryption = '" +
      encryption +
      "';"
      "CREATE ROLE vx_monitor LOGIN PASSWORD 'mon-secret' IN ROLE pg_monitor;"
      "SET password_encryption = 'scram-sha-256';"
      "CREATE ROLE vx_scram LOGIN PASSWORD 'scram-secret' IN ROLE pg_monitor;");
  // The statements went as a single -c, thus in one transaction: each SET holds for the roles
  // after it, and an error leaves none of them behind.
  if (roles.status != 0) {
    ADD_FAILURE() << "creating roles failed: " << roles.err;
    return false;
  }
  return true;
}

bool PgCluster::StartAgain() {
  if (running()) return true;
  std::string why;
  // Uses port_ as it stands, without Init's move to another port, so connection strings given out
  // earlier remain right.
  if (Launch(&why)) return true;
  ADD_FAILURE() << "postgres " << major() << " did not start: " << why;
  return false;
}

bool PgCluster::Launch(std::string* why) {
  Process::Options o;
  o.argv = server_programs_.Command("postgres", {"-D", ServerPath(data_dir_)});
  o.run_as = server_programs_.StartAs();
  server_ = std::make_unique<Process>(o);
  bool up = Process::WaitFor(
      [&] {
        // A server that has exited ends the wait at once instead of using up the 60 seconds; the
        // check after the wait tells the two outcomes apart.
        if (!server_->Running()) return true;
        return TryPsql("SELECT 1").status == 0;
      },
      std::chrono::seconds(60));
  if (up && server_->Running()) return true;
  *why = server_->Stderr();
  // Only after its output has been copied to `why`, since the Process goes with it.
  server_.reset();
  return false;
}

bool PgCluster::running() const {
  return server_ && server_->Running();
}

void PgCluster::Stop() {
  if (!server_) return;
  // SIGINT is the fast shutdown: open sessions are ended instead of waited for.
  server_->Signal(SIGINT);
  // If the fast shutdown takes over 20 seconds, Process::Stop takes over.
  if (!server_->Wait(std::chrono::seconds(20))) server_->Stop(std::chrono::milliseconds(100));
  server_.reset();
}

// Needs a launched server, as server_ is not checked. It returns without waiting for the server to
// reread its files.
void PgCluster::Reload() {
  server_->Signal(SIGHUP);
}

std::string PgCluster::ServerLog() const {
  return server_ ? server_->Stderr() : std::string();
}

PgCluster::~PgCluster() {
  Stop();
  if (!dir_.empty()) {
    // With an error_code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

RunResult PgCluster::TryPsql(const std::string& sql, const std::string& db,
                             const std::string& user) {
  return RunPsql({sql}, db, user);
}

RunResult PgCluster::RunPsql(const std::vector<std::string>& commands, const std::string& db,
                             const std::string& user) {
  // ON_ERROR_STOP makes psql quit with a nonzero status at the first failing command, which
  // callers rely on. The host is a directory, so psql uses the Unix socket there, where
  // pg_hba.conf trusts every role.
  std::vector<std::string> argv = {"psql",
                                   "-X",
                                   "-q",
                                   "-A",
                                   "-t",
                                   "-v",
                                   "ON_ERROR_STOP=1",
                                   "-h",
                                   sock_dir_,
                                   "-p",
                                   std::to_string(port_),
                                   "-U",
                                   user,
                                   "-d",
                                   db};
  for (const auto& c : commands) {
    argv.push_back("-c");
    argv.push_back(c);
  }
  return RunCommand(argv, {{"PGCONNECT_TIMEOUT", "5"}, {"PGOPTIONS", ""}, {"PGPASSWORD", ""}});
}

std::string PgCluster::Psql(const std::string& sql, const std::string& db,
                            const std::string& user) {
  auto r = TryPsql(sql, db, user);
  // EXPECT_EQ does not end the test, so the caller still gets whatever was printed.
  EXPECT_EQ(r.status, 0) << "psql failed for: " << sql << "\n" << r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string PgCluster::PsqlFlushing(const std::string& sql, const std::string& db) {
  if (major() < 15) return Psql(sql, db);
  // A command of its own: `sql` may hold statements that refuse a transaction block (VACUUM).
  auto r = RunPsql({sql, "SELECT pg_stat_force_next_flush()"}, db, "postgres");
  EXPECT_EQ(r.status, 0) << "psql failed for: " << sql << "\n" << r.err;
  // For a `sql` that gives 5 the output is "5\n\n", and "5" is left.
  std::string out = r.out;
  // The flush's own value is an empty line.
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool PgCluster::WaitForStatistics(const std::string& seen, const std::string& db,
                                  std::chrono::milliseconds timeout) {
  std::string last;
  const bool ok = Process::WaitFor(
      [&] {
        // Goes through Psql, so an SQL error in `seen` fails the test even if a later poll
        // succeeds. The result must be exactly one "t"; two rows would never match.
        last = Psql(seen, db);
        return last == "t";
      },
      timeout);
  if (!ok) {
    ADD_FAILURE() << "statistics not seen within " << timeout.count() << " ms (last " << last
                  << "): " << seen;
  }
  return ok;
}

std::string PgCluster::Dsn(const std::string& user, const std::string& password,
                           const std::string& db) const {
  // sslmode=disable keeps the connection unencrypted even when the cluster was started with ssl.
  std::string dsn = "host=127.0.0.1 port=" + std::to_string(port_) +
                    " user=" + gotext::QuoteConnValue(user) +
                    " dbname=" + gotext::QuoteConnValue(db) + " sslmode=disable";
  if (!password.empty()) dsn += " password=" + gotext::QuoteConnValue(password);
  return dsn;
}

}  // namespace rig
