// Fuzzes the service file: read whole, looked up, and merged by the driver for a connection.
// The input's first line is a connection string, the rest the file, in which every "<pw>" stands
// for the password marker.
//
// Properties:
// - no crash and no sanitizer report;
// - the services read, written out again ("[name]" and "key=value" lines), read back the same;
// - a password of a service (the marker in a "password" value, and nowhere else in the file)
//   shows no 4-byte piece in the error text of the reading (ParseConfigIn with PGSERVICEFILE
//   naming the file).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/driver_input.h"
#include "support/marker.h"
#include "support/scratch_file.h"
#include "velmora/conn_config.h"
#include "velmora/service_file.h"

namespace {

using Services = std::map<std::string, velmora::Settings>;

std::string Write(const Services& services) {
  std::string out;
  for (const auto& [name, settings] : services) {
    out += "[" + name + "]\n";
    for (const auto& [key, value] : settings) out += key + "=" + value + "\n";
  }
  return out;
}

void CheckServicesReadBack(const Services& services, fuzz::ScratchFile& scratch) {
  const std::string written = Write(services);
  scratch.Write(written);
  auto again = velmora::ReadServiceFile(scratch.path());
  if (!again.ok()) fuzz::Fail("services written out again do not read", {written});
  if (*again != services) fuzz::Fail("services written out again read differently", {written});
}

// True when the marker shows only in values of "password" keys.
bool OnlyPasswordsShowSecret(const Services& services, std::string_view secret) {
  for (const auto& [name, settings] : services) {
    if (fuzz::ShowsPieceOf(name, secret)) return false;
    for (const auto& [key, value] : settings) {
      if (fuzz::ShowsPieceOf(key, secret)) return false;
      if (key != "password" && fuzz::ShowsPieceOf(value, secret)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile service_file;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto [dsn, file] = fuzz::SplitDsnAndFile(input);

  service_file.Write(file);
  if (auto services = velmora::ReadServiceFile(service_file.path()); services.ok()) {
    CheckServicesReadBack(*services, service_file);
  }
  if (fuzz::NamesSpecialFiles(dsn)) return 0;

  fuzz::CheckSecretHidden([&](std::string_view secret) -> std::vector<std::string> {
    service_file.Write(fuzz::Plant(file, secret));
    auto services = velmora::ReadServiceFile(service_file.path());
    if (services.ok() && !OnlyPasswordsShowSecret(*services, secret)) return {};
    velmora::Environment env = fuzz::QuietEnvironment();
    env.vars["PGSERVICEFILE"] = service_file.path();
    auto config = velmora::ParseConfigIn(dsn, env);
    return {config.ok() ? std::string() : config.error().message};
  });
  return 0;
}
