#include "expo/stream_encode.h"

namespace expo {

bool EncodeStreamed(std::span<const Family> families, Format format, GzipStream* gzip,
                    const PieceWriter& write) {
  std::string encoded, packed;
  auto hand_on = [&](bool last) {
    if (gzip == nullptr) return encoded.empty() || write(encoded);
    if (!gzip->Write(encoded, last, packed).ok()) return false;
    encoded.clear();
    if (!last && packed.size() < kPieceBytes) return true;
    return packed.empty() || write(packed);
  };
  if (format == Format::kText) {
    // Cut inside families too: one family of a large database is megabytes of text.
    auto encode = [&](std::span<const Family> some) {
      return EncodeTextPieces(some, encoded, kPieceBytes,
                              [&](std::string&) { return hand_on(false); });
    };
    size_t from = 0;
    for (size_t i = 0; gzip != nullptr && i < families.size(); ++i) {
      // Families compressed while the gathering went on go out as they are.
      if (!families[i].gzip_text) continue;
      if (!encode(families.subspan(from, i - from)) || !hand_on(false) ||
          !gzip->WriteRun(*families[i].gzip_text, packed).ok()) {
        return false;
      }
      from = i + 1;
    }
    if (!encode(families.subspan(from))) return false;
    return hand_on(true);
  }
  for (size_t i = 0; i < families.size(); ++i) {
    EncodeAs(format, families.subspan(i, 1), encoded);
    if (encoded.size() >= kPieceBytes && !hand_on(false)) return false;
  }
  return hand_on(true);
}

}  // namespace expo
