// Fuzzes the configuration file through its three readings: the exporter's (LoadConfig), the
// service's (loadConfig) and the scrape settings' (Unpack), with the service's own keys
// (DecodeOptions). The input is the file; every "<pw>" in it stands for the password marker.
//
// Properties:
// - no crash, no sanitizer report, no exception out of a reading;
// - a password (the marker in values of "password" keys, and nowhere else in the document) shows
//   no 4-byte piece in any error or log text of the readings, in the `uri` label of a loaded
//   instance, or in its connection string as masked and as the driver's error text shows it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/config.h"
#include "exporter/config_yaml.h"
#include "exporter/options.h"
#include "exporter/scrape_flags.h"
#include "logger/logger_testing.h"
#include "support/driver_input.h"
#include "support/marker.h"
#include "support/scratch_file.h"
#include "support/secret_values.h"
#include "velmora/conn_config.h"
#include "velmora/conn_string.h"

namespace {

using exporter::yaml::Node;

// Log lines go to a file of their own, read back after each reading.
class LogCapture {
 public:
  LogCapture() : file_(std::fopen(scratch_.path().c_str(), "w+")) {
    if (!file_) fuzz::Fail("cannot open the log capture", {scratch_.path()});
    logger::testing::SetClock([] { return logger::testing::Clock::time_point{}; });
  }
  ~LogCapture() { std::fclose(file_); }

  void Start() {
    scratch_.Write("");
    std::rewind(file_);
    logger::testing::Reset(file_, file_, false, logger::testing::Clock::time_point{});
  }
  std::string Text() {
    std::fflush(file_);
    std::string text;
    std::rewind(file_);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
    return text;
  }

 private:
  fuzz::ScratchFile scratch_;
  std::FILE* file_;
};

std::string ErrorText(const base::Status& s) {
  return s.ok() ? std::string() : s.error().message;
}

template <class T>
std::string ErrorText(const base::Result<T>& r) {
  return r.ok() ? std::string() : r.error().message;
}

// Every text the readings show for the file at `path` holding `text`.
std::vector<std::string> ShownTexts(const std::string& path, std::string_view text,
                                    LogCapture& log) {
  std::vector<std::string> texts;
  log.Start();
  std::string config_path = path;
  exporter::CommandLine cl;
  cl.config.config_path = &config_path;
  auto loaded = exporter::LoadConfig(cl);
  texts.push_back(ErrorText(loaded));

  exporter::Config service = exporter::DefaultConfig();
  exporter::loadConfig(path, service);
  exporter::Settings settings;
  texts.push_back(ErrorText(exporter::Unpack(path, settings)));
  texts.push_back(ErrorText(exporter::DecodeOptions(text)));
  texts.push_back(log.Text());

  if (!loaded.ok()) return texts;
  for (const exporter::InstanceConfig& instance : loaded->Instances) {
    const std::string dsn = instance.Connection.BuildDSN();
    texts.push_back(instance.Connection.BuildLable());
    texts.push_back(velmora::MaskConnString(dsn));
    // Files named by the configuration are read.
    if (fuzz::NamesSpecialFiles(dsn)) continue;
    texts.push_back(ErrorText(velmora::ParseConfigIn(dsn, fuzz::QuietEnvironment())));
  }
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile config_file;
  static LogCapture log;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  fuzz::CheckSecretHidden([&](std::string_view secret) -> std::vector<std::string> {
    const std::string text = fuzz::Plant(input, secret);
    auto doc = exporter::yaml::Parse(text);
    if (doc.ok() && doc->present() &&
        !fuzz::OnlySecretValuesShow(*doc->root(), secret, [](const Node&, const Node& key) {
          return key.value == "password";
        }))
      return {};
    config_file.Write(text);
    return ShownTexts(config_file.path(), text, log);
  });
  return 0;
}
