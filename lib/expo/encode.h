// Encoders of gathered families: text format 0.0.4, protocol buffers (delimited, text, compact
// text), and gzip.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "expo/deflate_run.h"
#include "expo/negotiate.h"
#include "expo/registry.h"

namespace expo {

// Appends a sample value: shortest round-trip digits, exponent form when the decimal exponent is
// below -4 or at least 6 ("1.234567e+06", "1e-05"), else plain ("123456", "0.5"); "NaN", "+Inf",
// "-Inf".
void AppendValue(std::string& out, double v);
std::string FormatValue(double v);

// Takes the bytes of `piece` (leaving it empty, its buffer free for reuse); false once nobody
// takes more.
using PieceWriter = std::function<bool(std::string& piece)>;

// Each appends to `out`.
void EncodeText(std::span<const Family> families, std::string& out);
// The text encoding in pieces: `out` goes to `flush` whenever it holds `piece` bytes or more, so
// that it never grows much beyond that (a sample line is never split). False when `flush` is.
bool EncodeTextPieces(std::span<const Family> families, std::string& out, size_t piece,
                      const PieceWriter& flush);
void EncodeDelimited(std::span<const Family> families, std::string& out);
void EncodeProtoText(std::span<const Family> families, std::string& out);
void EncodeProtoCompact(std::span<const Family> families, std::string& out);
// The encoder of `format`.
void EncodeAs(Format format, std::span<const Family> families, std::string& out);

// A gzip member of `data` at the default compression level.
base::Result<std::string> Gzip(std::string_view data);

// A gzip member at the default compression level, compressed piece by piece. Large inputs are
// compressed in units of 128 KiB, two at a time (one on a helper thread this stream owns), and the
// output lags the input by up to two units.
class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  // False when the compressor could not be set up.
  bool ok() const { return ok_; }
  // Compresses `in`, appending what comes out to `out`; `finish` ends the member.
  base::Status Write(std::string_view in, bool finish, std::string& out);
  // Appends `run` whole after the input written so far.
  base::Status WriteRun(const DeflatedRun& run, std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool ok_ = false;
};

}  // namespace expo
