// Encoders of gathered families: text format 0.0.4, protocol buffers (delimited, text, compact
// text), and gzip.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "expo/registry.h"

namespace expo {

// Appends a sample value: shortest round-trip digits, exponent form when the decimal exponent is
// below -4 or at least 6 ("1.234567e+06", "1e-05"), else plain ("123456", "0.5"); "NaN", "+Inf",
// "-Inf".
void AppendValue(std::string& out, double v);
std::string FormatValue(double v);

// Each appends to `out`.
void EncodeText(const std::vector<Family>& families, std::string& out);
void EncodeDelimited(const std::vector<Family>& families, std::string& out);
void EncodeProtoText(const std::vector<Family>& families, std::string& out);
void EncodeProtoCompact(const std::vector<Family>& families, std::string& out);

// A gzip member of `data` at the default compression level.
base::Result<std::string> Gzip(std::string_view data);

}  // namespace expo
