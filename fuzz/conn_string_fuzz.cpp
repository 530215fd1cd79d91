// Fuzzes the connection-string language: both forms, masking, and the whole settings pipeline
// with an environment that names no user. The input is a connection string.
//
// Properties:
// - no crash and no sanitizer report;
// - a URL that reads is written out masked (Url::Redacted) as a URL that reads back to the same
//   scheme, user, hosts, path and fragment, its password "xxxxx", and gives the same settings
//   but a password of "xxxxx" (or the same error; a password query parameter that did not read
//   is masked as well, and then reads);
// - a password marker put where a password stands, around the input, in each form (keyword=value
//   bare and quoted, before and after the input; a URL's user information and query, for every
//   scheme) shows no 4-byte piece in the masked string or in the error text of ParseConfigIn.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/driver_input.h"
#include "support/marker.h"
#include "velmora/conn_config.h"
#include "velmora/conn_string.h"

namespace {

void CheckRedactedReadsBack(const std::string& input) {
  auto url = velmora::ParseUrlSyntax(input);
  if (!url.ok()) return;
  const std::string redacted = url->Redacted();
  auto again = velmora::ParseUrlSyntax(redacted);
  if (!again.ok()) fuzz::Fail("the masked URL does not read back", {input, redacted});
  const bool same_parts = again->scheme == url->scheme && again->has_user == url->has_user &&
                          again->user == url->user && again->has_password == url->has_password &&
                          again->host == url->host && again->path == url->path &&
                          again->raw_path == url->raw_path && again->has_query == url->has_query &&
                          again->raw_fragment == url->raw_fragment;
  if (!same_parts) fuzz::Fail("the masked URL reads back to other parts", {input, redacted});
  if (again->has_password && again->password != "xxxxx") {
    fuzz::Fail("the masked URL shows a password", {input, redacted});
  }

  auto settings = velmora::ParseUrl(input);
  auto settings_again = velmora::ParseUrl(redacted);
  if (settings.ok() != settings_again.ok()) {
    fuzz::Fail("the masked URL's settings read differently", {input, redacted});
  }
  if (!settings.ok()) {
    if (settings.error().message != settings_again.error().message) {
      fuzz::Fail("the masked URL fails differently", {input, redacted});
    }
    return;
  }
  // A password query parameter whose value did not read is masked too, and then reads.
  velmora::Settings expected = *settings;
  if (expected.count("password") || settings_again->count("password")) {
    expected["password"] = "xxxxx";
  }
  if (*settings_again != expected) {
    fuzz::Fail("the masked URL gives other settings", {input, redacted});
  }
}

// What a connection string shows of itself: the masked text and the error text of the reading.
std::vector<std::string> ShownTexts(const std::string& dsn) {
  std::vector<std::string> texts{velmora::MaskConnString(dsn)};
  auto config = velmora::ParseConfigIn(dsn, fuzz::QuietEnvironment());
  texts.push_back(config.ok() ? std::string() : config.error().message);
  return texts;
}

// Where a password stands, before the input (`before` secret `after` input).
struct Form {
  std::string_view before, after;
};
constexpr Form kForms[] = {
    {"password=", " "},     {"password='", "' "},
    {"postgres://u:", "@"}, {"postgresql://h/d?password=", "&"},
    {"velmora://u:", "@"},  {"feldra://h/d?password=", "&"},
};

void CheckPasswordsHidden(const std::string& input) {
  for (const Form& form : kForms) {
    fuzz::CheckSecretHidden([&](std::string_view secret) {
      return ShownTexts(std::string(form.before) + std::string(secret) + std::string(form.after) +
                        input);
    });
  }
  // After the input, in the keyword=value form only: a URL's path or query may hold any text.
  if (!velmora::IsUrlForm(input)) {
    fuzz::CheckSecretHidden([&](std::string_view secret) {
      return ShownTexts(input + " password=" + std::string(secret));
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)velmora::ParseKeywordValue(input);
  CheckRedactedReadsBack(input);
  // Files named by the input are read.
  if (fuzz::NamesSpecialFiles(input)) return 0;
  (void)ShownTexts(input);
  CheckPasswordsHidden(input);
  return 0;
}
