// libFuzzer target for the connection-string language: both forms, masking and the whole
// settings pipeline with an environment that names no user and no files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "velmora/conn_config.h"
#include "velmora/conn_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  (void)velmora::ParseKeywordValue(input);
  (void)velmora::ParseUrl(input);
  std::string masked = velmora::MaskConnString(input);

  // A URL written out again with its password masked must read back as a URL whose password is
  // the mask.
  if (auto url = velmora::ParseUrlSyntax(input); url.ok() && url->has_password) {
    auto again = velmora::ParseUrlSyntax(url->Redacted());
    if (!again.ok() || !again->has_password || again->password != "xxxxx") std::abort();
  }

  // Files named by the input are read; device files could block the run.
  if (input.find("/dev") != std::string::npos || input.find("/proc") != std::string::npos) return 0;
  velmora::Environment env;
  env.socket_dirs.clear();
  (void)velmora::ParseConfigIn(input, env);
  return 0;
}
