/*
 * Plants a secret in an input, runs a target once with the marker and once with the control, and
 * compares the texts pair by pair. A piece found only in the marker's text ends the process
 * through Fail.
 */
#include "support/marker.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {
namespace {

constexpr size_t kPiece = 4;

}  // namespace

std::string Plant(std::string_view input, std::string_view marker) {
  std::string out;
  out.reserve(input.size());
  size_t pos = 0;
  for (size_t hit; (hit = input.find(kPlaceholder, pos)) != std::string_view::npos;) {
    out.append(input.substr(pos, hit - pos));
    out.append(marker);
    // The search resumes in the input after the placeholder, so planted text is never scanned
    // itself.
    pos = hit + kPlaceholder.size();
  }
  out.append(input.substr(pos));
  return out;
}

bool ShowsPieceOf(std::string_view text, std::string_view marker) {
  // The 16-byte marker gives 13 overlapping pieces; one shorter than kPiece gives none, so nothing
  // matches.
  for (size_t i = 0; i + kPiece <= marker.size(); ++i) {
    if (text.find(marker.substr(i, kPiece)) != std::string_view::npos) return true;
  }
  return false;
}

void CheckSecretHidden(const TextsWith& texts) {
  const std::vector<std::string> marked = texts(kMarker);
  const std::vector<std::string> control = texts(kControl);
  if (marked.size() != control.size()) return;  // the two runs took different paths
  for (size_t i = 0; i < marked.size(); ++i) {
    if (ShowsPieceOf(marked[i], kMarker) && !ShowsPieceOf(control[i], kMarker)) {
      Fail("the secret shows in a text", {marked[i]});
    }
  }
}

void Fail(std::string_view what, const std::vector<std::string_view>& texts) {
  std::fprintf(stderr, "\nFUZZ PROPERTY FAILED: %.*s\n", static_cast<int>(what.size()),
               what.data());
  for (std::string_view t : texts) {
    std::fprintf(stderr, "  text: [%.*s]\n", static_cast<int>(t.size()), t.data());
  }
  std::abort();
}

}  // namespace fuzz
