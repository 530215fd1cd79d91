// The driver program living inside the test binary (see driver.h), and its helpers.
#include "driver.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cli/app.h"
#include "cli/duration.h"

namespace clitest {
namespace {

using namespace std::chrono_literals;

// Splits the kernel's copy of the command line, because this runs before main and so has no argc
// or argv. Every argument there ends in a zero byte, so an empty one survives: "a\0\0b\0" gives
// "a", "" and "b". The terminator of the last argument adds no extra entry, since pos then equals
// the size and the loop stops.
std::vector<std::string> OwnArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

int DriverMain() {
  std::vector<std::string> argv = OwnArgs();
  // The program name comes from the link the binary was started through, so DriverPath's `name`
  // decides what the messages call it. An empty argument list would throw at at(0).
  cli::App app(cli::BaseName(argv.at(0)));
  // The program's flags, in the order its modules define them.
  std::string* scrape_uri = app.String("scrape_uri", "Scrape URI", "", 's');
  bool* insecure =
      app.Bool("insecure", "Ignore server certificate if using https, Default: false.");
  std::string* config =
      app.String("config", "Configuration file", "/etc/tarvo-exporter/velmora-exporter.yaml", 'c');
  app.SetShort("help", 'h');
  std::chrono::nanoseconds* interval =
      app.Duration("rate_limit_interval", "rate limit interval", 1s);
  int64_t* size = app.Int("rate_limit_size", "rate limit size", 100);
  bool* use = app.Bool("use_ratelimit", "use rate limit");

  std::vector<std::string> args(argv.begin() + 1, argv.end());
  app.Parse(args);
  std::string report = "scrape_uri=" + *scrape_uri +
                       "\ninsecure=" + (*insecure ? "true" : "false") + "\nconfig=" + *config +
                       "\nrate_limit_interval=" + cli::FormatDuration(*interval) +
                       "\nrate_limit_size=" + std::to_string(*size) +
                       "\nuse_ratelimit=" + (*use ? "true" : "false") + "\n";
  // A second parse of the same arguments must leave every value as it is.
  app.Parse(args);
  std::string again = "scrape_uri=" + *scrape_uri + "\ninsecure=" + (*insecure ? "true" : "false") +
                      "\nconfig=" + *config +
                      "\nrate_limit_interval=" + cli::FormatDuration(*interval) +
                      "\nrate_limit_size=" + std::to_string(*size) +
                      "\nuse_ratelimit=" + (*use ? "true" : "false") + "\n";
  // Status 3 sets a value changed by the second parse apart from the normal report, which ends in
  // 0.
  if (again != report) {
    std::fputs("second parse changed values\n", stderr);
    return 3;
  }
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}

// Initializing this constant is what starts the driver: it happens before main, so no test has run
// yet. _Exit skips stdio's own flushing, hence the two fflush calls; without them a piped report
// could be lost.
const bool kIsDriver = [] {
  if (std::getenv("VX_CLI_DRIVER") == nullptr) return false;
  int rc = DriverMain();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}();

}  // namespace

std::string DriverPath(const rig::TempDir& dir, const std::string& name) {
  std::string link = dir.File(name);
  // The link must hold the binary's real path. A link to /proc/self/exe itself would resolve to
  // whichever process opens it. create_symlink throws if the name already exists, so use each name
  // once per directory.
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), link);
  return link;
}

rig::RunResult RunDriver(const std::string& path, const std::vector<std::string>& args,
                         std::map<std::string, std::string> env) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  env["VX_CLI_DRIVER"] = "1";
  // A COLUMNS given by the caller wins, even an empty one.
  if (!env.count("COLUMNS")) env["COLUMNS"] = "80";
  return rig::RunCommand(argv, env);
}

// The keys here must keep the order in which DriverMain writes its report, as tests compare whole
// texts. A key in `changed` that is not listed has no effect.
std::string Values(const std::map<std::string, std::string>& changed) {
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"scrape_uri", ""},
      {"insecure", "false"},
      {"config", "/etc/tarvo-exporter/velmora-exporter.yaml"},
      {"rate_limit_interval", "1s"},
      {"rate_limit_size", "100"},
      {"use_ratelimit", "false"},
  };
  std::string out;
  for (const auto& [k, v] : defaults) {
    auto it = changed.find(k);
    out += k + "=" + (it == changed.end() ? v : it->second) + "\n";
  }
  return out;
}

}  // namespace clitest
