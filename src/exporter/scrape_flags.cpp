/*
 * Defines the two scrape flags on the command-line app and checks their parsed values, correcting
 * the URI in place through the pointers that the definition handed out.
 */
#include "exporter/scrape_flags.h"

#include "logger/logger.h"
#include "utils/http.h"

namespace exporter {
namespace {

// The scrape URI an invalid one falls back to.
const std::string kDefaultScrapeUri;

}  // namespace

ScrapeFlags DefineScrapeFlags(cli::App& app) {
  ScrapeFlags flags;
  flags.scrape_uri = app.String("scrape_uri", "Scrape URI", kDefaultScrapeUri, 's');
  flags.insecure =
      app.Bool("insecure", "Ignore server certificate if using https, Default: false.");
  return flags;
}

void CheckScrapeFlags(const ScrapeFlags& flags) {
  // A null pointer skips its check, and an empty URI passes unvalidated, so only a non-empty
  // malformed value is warned about and replaced.
  if (flags.scrape_uri && !flags.scrape_uri->empty()) {
    if (auto s = utils::ValidateURI(*flags.scrape_uri); !s.ok()) {
      LOG_WARN("Invalid scrape uri: {}", s.error().message);
      LOG_WARN("Use default scrape uri: {}", kDefaultScrapeUri);
      *flags.scrape_uri = kDefaultScrapeUri;
    }
  }
  if (flags.insecure && *flags.insecure) {
    LOG_WARN("Insecure mode enabled, this is not recommended for production use.");
  }
}

}  // namespace exporter
