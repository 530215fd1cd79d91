/*
 * Puts text between quotes in several notations, which differ in what they escape and how.
 * AppendQuoted and QuoteByte work on code points and share printable and appendEscaped, while the
 * other escaping functions walk the bytes. AppendProtoTextQuoted writes octal escapes where the
 * rest use hexadecimal, and AppendConnValue adds quotes only when the value needs them. The Append
 * functions add to the caller's string without clearing it.
 */
#include "gotext/quote.h"

#include <cstdint>

#include "gotext/utf8.h"

namespace gotext {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable means a visible character or the ASCII space. Without the full character tables,
// the format, separator, private-use and non-character ranges are treated as not printable.
bool printable(std::int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // C1 controls and the no-break space
  if (r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x061C) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and zero-width marks
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask drops the lowest bit, so the last two code points of each plane match: 0x1FFFE and
  // 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xF0000) return false;            // supplementary private use
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;
  return true;
}

// Writes exactly `digits` digits, highest first and padded with zeros: 7 in two digits is "07".
// Higher digits that do not fit are dropped, so the caller has to choose a sufficient width.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// One valid rune that does not print as itself, or the quote or backslash, as an escape.
void appendEscaped(std::string& out, std::int32_t r, char quote) {
  if (r == quote || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
  }
  const auto u = static_cast<std::uint32_t>(r);
  if (r < 0x20 || r == 0x7F) {
    out.append("\\x");
    appendHex(out, u, 2);
  } else if (r < 0x10000) {
    out.append("\\u");
    appendHex(out, u, 4);
  } else {
    out.append("\\U");
    appendHex(out, u, 8);
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    std::int32_t r = DecodeRune(s, i, &len);
    // A negative rune marks a byte that does not decode. One byte is written but len bytes are
    // skipped, so this relies on len being 1 here.
    if (r < 0) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (printable(r) && r != '"' && r != '\\') {
      out.append(s.substr(i, len));
    } else {
      appendEscaped(out, r, '"');
    }
    i += len;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string QuoteByte(char c) {
  const std::int32_t r = static_cast<unsigned char>(c);
  std::string out = "'";
  if (printable(r) && r != '\'' && r != '\\') {
    AppendRune(out, static_cast<std::uint32_t>(r));
  } else {
    appendEscaped(out, r, '\'');
  }
  out.push_back('\'');
  return out;
}

std::string QuoteASCII(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    // Bytes from 0x80 up are escaped one by one, so a two-byte character gives two escapes, and a
    // newline becomes \x0a rather than \n.
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      appendHex(out, c, 2);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

std::string QuoteControls(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare below 0x20 as negative values; they are
  // copied as they are, which leaves UTF-8 text readable.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          appendHex(out, c, 2);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Nothing is escaped: a quote or newline inside `s` appears unchanged between the outer quotes.
std::string QuoteVerbatim(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out += '"';
  return out;
}

void AppendProtoTextQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // This continues the for loop, not the switch, so a byte with a short escape skips the
        // tests below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    bool plain = c >= 0x20 && c != 0x7F;
    if (c >= 0x80) {
      // Keep well-formed UTF-8 readable; escape the stray bytes only.
      size_t len = 1;
      // Collects the continuation bytes (10xxxxxx) that follow, up to four bytes in all, the
      // longest UTF-8 sequence; ValidUtf8 then judges the run as a whole.
      while (i + len < s.size() && len < 4 &&
             (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) {
        ++len;
      }
      if (len > 1 && ValidUtf8(s.substr(i, len))) {
        out.append(s.substr(i, len));
        // The loop's own ++i adds the remaining one: for a two-byte character i moves by one here
        // and one there.
        i += len - 1;
        continue;
      }
      plain = false;
    }
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      // Three octal digits at all times, so that a digit following in the text is not read as part
      // of the escape: 0x1B becomes \033 and 0xFF becomes \377.
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  out += '"';
}

void AppendConnValue(std::string& out, std::string_view s) {
  // Read bare, a value ends at white space, a leading quote opens a quoted value, backslashes
  // escape, and an empty value swallows the next keyword: such values go in quotes.
  const bool bare = !s.empty() && s.find_first_of(" \t\n\r\v\f'\\") == std::string_view::npos;
  if (bare) {
    out.append(s);
    return;
  }
  // Inside the quotes only the quote and the backslash need escaping, and white space stays as it
  // is: an empty value becomes '' and it's becomes 'it\'s'.
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

std::string QuoteConnValue(std::string_view s) {
  std::string out;
  AppendConnValue(out, s);
  return out;
}

}  // namespace gotext
