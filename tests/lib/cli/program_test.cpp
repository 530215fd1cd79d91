// The real program's command line: the same parser, flags and exits as the driver.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "driver.h"
#include "rig/process.h"

namespace clitest {
namespace {

// A listening socket standing in for the database: the test sees whether anyone knocked.
class Listener {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname has to
  // read it back. SOCK_NONBLOCK lets Knocked return at once when nobody came.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // Once listen has been called, the kernel completes connections by itself, so one made and
  // dropped earlier still waits in the queue. Each call takes a single connection off it; an empty
  // queue makes accept fail, which reads as false.
  bool Knocked() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Program, GeneratedOutputsAndErrorsEndBeforeTheDatabase) {
  rig::TempDir dir;
  Listener db;
  // The configuration is usable and names the listener's port, so a program that went on past its
  // command line would show up there.
  const std::string config =
      dir.Write("c.yaml", "instances:\n  - connection:\n      host: 127.0.0.1\n      port: " +
                              std::to_string(db.port()) + "\n");
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string bin = VX_EXPORTER_BIN;
  // Help goes to stderr with status 0 and leaves stdout empty, while completion words go to
  // stdout. The prefix "--rate" picks two flags and leaves out use_ratelimit, which merely
  // contains it. Each error row ends with status 1.
  const std::vector<Row> rows = {
      {{"-c", config, "--help"}, 0, "", kUsage80},
      {{"-h", "--config=" + config}, 0, "", kUsage80},
      {{"-c", config, "--completion-bash", "--rate"},
       0,
       "--rate_limit_interval\n--rate_limit_size\n",
       ""},
      {{"-c", config, "--foo"},
       1,
       "",
       "velmora_exporter: error: unknown long flag '--foo', try --help\n"},
      {{"-c", config, "--rate_limit_size=abc"},
       1,
       "",
       "velmora_exporter: error: strconv.ParseFloat: parsing \"abc\": invalid syntax, try "
       "--help\n"},
      {{"-c", config, "-c", config},
       1,
       "",
       "velmora_exporter: error: flag 'config' cannot be repeated, try --help\n"},
      {{"--config"},
       1,
       "",
       "velmora_exporter: error: expected argument for flag '--config', try --help\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // The width is fixed because kUsage80 is wrapped for 80 columns.
    rig::RunResult r = rig::RunCommand(argv, {{"COLUMNS", "80"}});
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    // Asked after every row on the one shared listener, so a contact is reported under the
    // arguments that caused it.
    EXPECT_FALSE(db.Knocked()) << "the database was contacted";
  }
}

TEST(Program, ManPageAndScripts) {
  const std::string bin = VX_EXPORTER_BIN;
  // These texts are only checked for naming the program, with status 0 and a silent stderr; their
  // full wording is free to change.
  for (const char* flag :
       {"--help-man", "--completion-script-bash", "--completion-script-zsh", "--help-long"}) {
    SCOPED_TRACE(flag);
    rig::RunResult r = rig::RunCommand({bin, flag}, {{"COLUMNS", "80"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("velmora_exporter"), std::string::npos);
  }
}

// The manual page's NAME line is what whatis and apropos show: man-db's own parser reads it.
TEST(Program, ManPageNameLineReadsForWhatis) {
  rig::RunResult page = rig::RunCommand({VX_EXPORTER_BIN, "--help-man"});
  // Without a page there is nothing worth parsing, so the test stops here.
  ASSERT_EQ(page.status, 0);
  rig::TempDir dir;
  // lexgrog reads a file, so the captured page is written out first. It prints that path before
  // the name and description, which is why the expected text begins with dir.File. The tool has to
  // be installed where the test runs.
  rig::RunResult r = rig::RunCommand({"lexgrog", dir.Write("velmora_exporter.1", page.out)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, dir.File("velmora_exporter.1") +
                       ": \"velmora_exporter - Prometheus exporter for the Velmora database "
                       "server\"\n");
}

}  // namespace
}  // namespace clitest
