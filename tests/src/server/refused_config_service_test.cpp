// The real binary started with a configuration file that is refused: it neither crashes nor runs
// away, logs why, and goes on with the built-in defaults.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "exporter_process.h"

namespace {

using namespace std::chrono_literals;
using testing_exporter::InOrder;

// Holds 127.0.0.1:8080, the default listen address, for as long as it lives. When something else
// holds it already, the port is just as taken.
class DefaultPortHolder {
 public:
  DefaultPortHolder() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(8080);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      taken_ = listen(fd_, 1) == 0;
    } else {
      taken_ = errno == EADDRINUSE;
    }
  }
  ~DefaultPortHolder() { close(fd_); }
  DefaultPortHolder(const DefaultPortHolder&) = delete;
  DefaultPortHolder& operator=(const DefaultPortHolder&) = delete;
  bool taken() const { return taken_; }

 private:
  int fd_;
  bool taken_ = false;
};

TEST(Service, RefusedConfigurationFileLeavesTheDefaults) {
  struct Case {
    std::string name;
    std::string yaml;  // the file's text, unless `path` is given
    std::string path;
    std::string failure;  // how the service's own reading reports it
    std::string error;
  };
  const Case cases[] = {
      {"self merge", "log: &l {<<: *l}\n", "", "Failed to parse config file: ",
       "yaml: line 1: an alias refers to a value that contains it"},
      {"endless device", "", "/dev/zero", "Failed to read config file: ",
       "read /dev/zero: file is larger than 4194304 bytes, the limit for a configuration file"},
  };
  // With the defaults the service listens on 127.0.0.1:8080: held here, so that the run ends by
  // itself at the listener, which also shows that the defaults were taken.
  DefaultPortHolder port;
  ASSERT_TRUE(port.taken());
  // The unprivileged user may not reach the build (a checkout under a 0700 home, say): it runs
  // a copy of the binary from a directory of its own that everyone can read.
  rig::TempDir bin_dir;
  ASSERT_EQ(chmod(bin_dir.path().c_str(), 0755), 0);
  const std::string bin = bin_dir.File("velmora_exporter");
  std::error_code copy_error;
  ASSERT_TRUE(std::filesystem::copy_file(VX_EXPORTER_BIN, bin, copy_error)) << copy_error.message();
  ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string path = c.path.empty() ? dir.Write("c.yaml", c.yaml) : c.path;
    // Unprivileged, so that the default log file (/var/log/exporter.log) is not made on the host.
    rig::Process p(
        rig::Process::Options{{bin, "--config=" + path}, {}, dir.path(), std::string("nobody")});
    const auto status = p.Wait(60s);
    ASSERT_TRUE(status.has_value()) << "the service did not end";
    const std::string err = p.Stderr();
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    EXPECT_EQ(*status, 1) << err;
    std::string missing;
    EXPECT_TRUE(InOrder(err,
                        {"Failed to load config: " + c.error, c.failure + c.error,
                         "Use default config", "127.0.0.1:8080"},
                        &missing))
        << "missing " << missing << " in\n"
        << err;
  }
}

}  // namespace
