/*
 * Runs the scrape flags from definition to validation. Each table row gets a fresh command-line
 * app: the flags are defined on it, the row's arguments are evaluated, and the check then works on
 * the parsed values in place, so the expectations read them only afterwards, together with the
 * captured log. A second test pins the help text.
 */
#include "exporter/scrape_flags.h"

#include <gtest/gtest.h>

#include "src/exporter/log_capture.h"

namespace {

struct Case {
  std::vector<std::string> args;
  std::string scrape_uri;  // after the check
  bool insecure;
  std::string log;
};

TEST(CheckScrapeFlags, ValidatesTheScrapeSettings) {
  const std::vector<Case> rows = {
      {{}, "", false, ""},
      {{"-s", "http://127.0.0.1:9187/metrics"}, "http://127.0.0.1:9187/metrics", false, ""},
      {{"--scrape_uri=HTTPS://h/"}, "HTTPS://h/", false, ""},
      {{"--scrape_uri", "ftp://x"},
       "",
       false,
       "level=warning msg=\"Invalid scrape uri: unsupported scheme: ftp\"\n"
       "level=warning msg=\"Use default scrape uri: \"\n"},
      {{"-s", "nohost"},
       "",
       false,
       "level=warning msg=\"Invalid scrape uri: invalid URI format: parse \\\"nohost\\\": invalid "
       "URI for "
       "request\"\n"
       "level=warning msg=\"Use default scrape uri: \"\n"},
      {{"--insecure"},
       "",
       true,
       "level=warning msg=\"Insecure mode enabled, this is not recommended for production "
       "use.\"\n"},
      {{"--insecure", "-s", "/path"},
       "",
       true,
       "level=warning msg=\"Invalid scrape uri: unsupported scheme: \"\n"
       "level=warning msg=\"Use default scrape uri: \"\n"
       "level=warning msg=\"Insecure mode enabled, this is not recommended for production "
       "use.\"\n"},
  };
  for (const Case& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    logtest::LogCapture log;
    cli::App app("velmora_exporter");
    exporter::ScrapeFlags flags = exporter::DefineScrapeFlags(app);
    ASSERT_FALSE(app.Evaluate(row.args).Ends());
    exporter::CheckScrapeFlags(flags);
    EXPECT_EQ(*flags.scrape_uri, row.scrape_uri);
    EXPECT_EQ(*flags.insecure, row.insecure);
    EXPECT_EQ(log.Text(), row.log);
  }
}

TEST(DefineScrapeFlags, HelpRows) {
  cli::App app("velmora_exporter");
  exporter::DefineScrapeFlags(app);
  // The widest flag cell takes 29 columns and the gap 2, which leaves 49 of the 80 for the help.
  // The first row of --help fills exactly 49 before it wraps.
  EXPECT_EQ(app.Usage(80),
            "usage: velmora_exporter [<flags>]\n"
            "\n"
            "Flags:\n"
            "      --help                   Show context-sensitive help (also try --help-long\n"
            "                               and --help-man).\n"
            "  -s, --scrape_uri=SCRAPE_URI  Scrape URI\n"
            "      --insecure               Ignore server certificate if using https,\n"
            "                               Default: false.\n"
            "\n");
}

}  // namespace
