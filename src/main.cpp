// The entry: process initialisation (flags, collector registry, the configuration's readings,
// the per-instance exporter), then the service until it stops.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/memory.h"
#include "cli/app.h"
#include "exporter/config.h"
#include "exporter/registry.h"
#include "exporter/scrape_flags.h"
#include "metrics/velmora_exporter.h"
#include "server/server.h"

namespace {

std::string baseName(const char* path) {
  std::string p = path != nullptr ? path : "";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash != std::string::npos && p.size() > 1) p = p.substr(slash + 1);
  return p.empty() ? "." : p;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-reply must cost that reply only, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  base::TuneAllocator();

  // Process initialisation: every flag is defined before the first parse, which the exporter's
  // reading of the configuration makes.
  cli::App app(baseName(argc > 0 ? argv[0] : nullptr));
  app.SetSummary("Prometheus exporter for the Velmora database server");
  const exporter::ScrapeFlags scrape = exporter::DefineScrapeFlags(app);
  const exporter::ConfigFlags config = exporter::DefineFlags(app);
  const server::RateLimitFlags rate_limit = server::DefineFlags(app);
  auto registry = std::make_shared<exporter::Registry>();
  const exporter::CommandLine command_line{
      &app, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), scrape, config};

  // The configuration file enters here only, in three readings, each once and in this order: the
  // exporter's now; the service's and the scrape settings' when set-up reaches them, so that their
  // lines are logged at the stage logging is in by then. Each reading sees a regular file as it
  // is then, and the bytes of a pipe or device as the first reading got them (`text`, which
  // lives until the process ends); the service's own keys come from the first alone.
  exporter::ConfigText text;
  exporter::StartupConfig first = exporter::LoadStartupConfig(command_line, text);
  // A collector whose statement the server refuses stops the start-up like an invalid key.
  if (first.config.ok() && first.options.ok()) {
    if (auto st = metrics::CheckCollectorStatements(*first.config); !st.ok()) {
      first.options = st.error();
    }
  }
  if (auto exporter = metrics::NewVelmoraExporter(first.config)) {
    registry->Register(std::move(exporter));
  }
  const std::string* path = config.config_path;
  const server::ProcessContext process{
      command_line, rate_limit, registry,
      server::ConfigReadings{
          std::move(first.options),
          [path, &text](exporter::Config& target) { exporter::loadConfig(*path, text, target); },
          [path, &text](exporter::Settings& target) {
            return exporter::Unpack(*path, text, target);
          }}};

  const base::Status st = server::Run("velmora_exporter", server::BuildVersion(), process);
  int code = 0;
  if (!st.ok()) {
    std::fputs((st.error().message + "\n").c_str(), stderr);
    code = 1;
  }
  // Request threads may still run after a stop that hit its deadline: end without running
  // static destructors under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(code);
}
