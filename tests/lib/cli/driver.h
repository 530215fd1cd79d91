// A stand-in for the program's command line: when the test binary runs with VX_CLI_DRIVER set,
// it defines the program's flags in the program's order, parses its own arguments with
// cli::App::Parse and prints the values, instead of running the tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "rig/process.h"

namespace clitest {

// The program's usage text at 80 columns.
inline constexpr char kUsage80[] =
    "usage: velmora_exporter [<flags>]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                    Show context-sensitive help (also try\n"
    "                                --help-long and --help-man).\n"
    "  -s, --scrape_uri=SCRAPE_URI   Scrape URI\n"
    "      --insecure                Ignore server certificate if using https,\n"
    "                                Default: false.\n"
    "  -c, --config=\"/etc/tarvo-exporter/velmora-exporter.yaml\"  \n"
    "                                Configuration file\n"
    "      --rate_limit_interval=1s  rate limit interval\n"
    "      --rate_limit_size=100     rate limit size\n"
    "      --use_ratelimit           use rate limit\n"
    "\n";

// The test binary under the given program name (a symbolic link in `dir`).
std::string DriverPath(const rig::TempDir& dir, const std::string& name = "velmora_exporter");

// Runs the driver with `args`; COLUMNS is set to `columns` unless empty.
rig::RunResult RunDriver(const std::string& path, const std::vector<std::string>& args,
                         std::map<std::string, std::string> env = {});

// The driver's report for the default values with the given ones replaced.
std::string Values(const std::map<std::string, std::string>& changed = {});

}  // namespace clitest
