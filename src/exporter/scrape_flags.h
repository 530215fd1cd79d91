// The scrape settings: two values from the command line and the configuration file.
#pragma once

#include <string>

#include "cli/app.h"

namespace exporter {

struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

// The two flags `scrape_uri` and `insecure`, defined on the process flag set.
struct ScrapeFlags {
  std::string* scrape_uri = nullptr;
  bool* insecure = nullptr;
};

ScrapeFlags DefineScrapeFlags(cli::App& app);
// Runs right after the first parse: validates scrape_uri (resetting it to the default on error)
// and warns about insecure mode.
void CheckScrapeFlags(const ScrapeFlags& flags);

}  // namespace exporter
