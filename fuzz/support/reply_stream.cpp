/*
 * Splits the bytes of one connection into HTTP/1 replies and stops at the first that breaks the
 * format. For each reply ReadReplies checks the status line, lets ReadFields gather the framing,
 * and from that finds where the body ends and the next reply starts. Input that merely stops early
 * is no fault: the reply it cuts is kept without being marked whole, or dropped when the cut falls
 * inside its status line.
 */
#include "support/reply_stream.h"

#include <cstdint>
#include <optional>

namespace fuzz {
namespace {

constexpr size_t npos = std::string_view::npos;

bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != npos;
}

// A reason phrase's or a field value's bytes: HTAB, SP, VCHAR and obs-text.
bool IsTextChar(unsigned char c) {
  // CR and LF are refused, so a stray one inside a line is a fault, while bytes from 0x80 up pass.
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// At most 80 bytes of `s`, the unprintable ones escaped, for a failure's text.
std::string Excerpt(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s.substr(0, 80)) {
    // The backslash is escaped as well, so that a "\x" in the text can only be an escape.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (s.size() > 80) out += "...";
  return out;
}

// Empty when `line` (without its line end) is a status line, "HTTP/1.x DDD reason"; when not
// `whole` it is only the start of one, as far as it goes.
std::string StatusLineFault(std::string_view line, bool whole) {
  static constexpr std::string_view kVersion = "HTTP/1.";
  // Judged by position, so a line cut anywhere is still checked up to its cut: the version takes
  // bytes 0 to 7, the code 9 to 11, the reason starts at 13.
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    bool fits;
    if (i < kVersion.size()) {
      fits = c == static_cast<unsigned char>(kVersion[i]);
    } else if (i == 7) {
      fits = c == '0' || c == '1';
    } else if (i == 8 || i == 12) {
      fits = c == ' ';
    } else if (i == 9) {
      fits = c >= '1' && c <= '5';
    } else if (i < 12) {
      fits = c >= '0' && c <= '9';
    } else {
      fits = IsTextChar(c);
    }
    if (!fits) return "byte " + std::to_string(i) + " of the status line [" + Excerpt(line) + "]";
  }
  // The space after the code is required, an empty reason is not: "HTTP/1.1 200 " has exactly 13
  // bytes.
  if (whole && line.size() < 13) return "a status line cut short [" + Excerpt(line) + "]";
  return {};
}

std::optional<uint64_t> Decimal(std::string_view s) {
  // Eighteen digits stay below 10^18, so the sum cannot overflow; leading zeros count towards the
  // limit.
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::optional<uint64_t> Hex(std::string_view s) {
  // Fifteen digits stay below 2^60, which leaves ReadChunks room to add the 2 bytes of a chunk's
  // line end without wrapping.
  if (s.empty() || s.size() > 15) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    n = n * 16 + static_cast<uint64_t>(d);
  }
  return n;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What framing a reply's fields ask for.
struct Framing {
  // A view into the reply's bytes, valid only as long as they are. Unset means that the field is
  // absent, which is a case of its own, apart from "none".
  std::optional<std::string_view> body_marker;
  bool chunked = false;
  std::optional<uint64_t> length;
};

// The field lines of a head (between the status line and the blank line).
std::string ReadFields(std::string_view fields, Framing& f) {
  while (!fields.empty()) {
    const size_t eol = fields.find("\r\n");
    const std::string_view line = fields.substr(0, eol);
    // The caller cuts off the last field's line end, so a line without one is the last.
    fields = eol == npos ? std::string_view{} : fields.substr(eol + 2);
    const size_t colon = line.find(':');
    if (colon == 0 || colon == npos) return "a field line without a name [" + Excerpt(line) + "]";
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    // A space is no token character, so "Name : value" is refused.
    for (unsigned char c : name) {
      if (!IsTokenChar(c)) return "a field name [" + Excerpt(line) + "]";
    }
    for (unsigned char c : value) {
      if (!IsTextChar(c)) return "a field value [" + Excerpt(line) + "]";
    }
    if (EqualFold(name, kBodyHeader)) {
      if (value != "none" && value != "sent") return "the body marker [" + Excerpt(line) + "]";
      f.body_marker = value;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      if (!EqualFold(value, "chunked")) return "a transfer coding [" + Excerpt(line) + "]";
      f.chunked = true;
    } else if (EqualFold(name, "Content-Length")) {
      auto n = Decimal(value);
      // A repeated length is accepted when the numbers agree, so "5" and "05" pass together.
      if (!n || (f.length && *f.length != *n)) return "a length [" + Excerpt(line) + "]";
      f.length = n;
    }
  }
  if (f.chunked && f.length) return "both a length and chunks";
  return {};
}

// A chunked body from `at`; the bytes it takes, none when the connection ended inside it.
std::optional<size_t> ReadChunks(std::string_view rest, size_t at, Reply& r, std::string& fault) {
  for (;;) {
    const size_t eol = rest.find("\r\n", at);
    // No value with `fault` left empty means that the bytes ran out; a malformed chunk sets
    // `fault` too. The caller has to look at `fault` first.
    if (eol == npos) return std::nullopt;
    const std::string_view line = rest.substr(at, eol - at);
    // An extension after ";" is ignored: "1a;x=y" gives 26.
    const auto size = Hex(line.substr(0, line.find(';')));
    if (!size) {
      fault = "a chunk size [" + Excerpt(line) + "]";
      return std::nullopt;
    }
    at = eol + 2;
    if (*size == 0) break;
    // Waits for the data and its line end together, so a chunk that was cut adds nothing to the
    // body. With "5\r\nhello\r\n" from 0, the data starts at 3 and the next size line at 10.
    if (rest.size() - at < *size + 2) return std::nullopt;
    r.body.append(rest.substr(at, *size));
    if (rest.substr(at + *size, 2) != "\r\n") {
      fault = "a chunk's end [" + Excerpt(rest.substr(at + *size)) + "]";
      return std::nullopt;
    }
    at += *size + 2;
  }
  // Trailer fields, up to the blank line.
  for (;;) {
    const size_t eol = rest.find("\r\n", at);
    if (eol == npos) return std::nullopt;
    // Without trailers the blank line follows the zero chunk at once, and the first pass ends
    // here.
    const bool blank = eol == at;
    at = eol + 2;
    if (blank) return at;
  }
}

}  // namespace

ReplyStream ReadReplies(std::string_view bytes) {
  ReplyStream out;
  auto fail = [&](const std::string& what) {
    // Counts from 1, and the replies read before the fault stay in the result.
    out.fault = "reply " + std::to_string(out.replies.size() + 1) + ": " + what;
    return out;
  };
  size_t pos = 0;
  while (pos < bytes.size()) {
    const std::string_view rest = bytes.substr(pos);
    Reply r;
    const size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    // A final CR may be the first half of a line end that was cut; left in, it would count as a
    // bad byte.
    if (eol == npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::string f = StatusLineFault(line, eol != npos); !f.empty()) return fail(f);
    if (eol == npos) break;  // cut inside the status line
    // Cannot throw: the check above has made sure that bytes 9 to 11 are digits.
    r.status = std::stoi(std::string(line.substr(9, 3)));
    // The search starts at the status line's own line end, so a head without fields is found too.
    // In "HTTP/1.1 200 OK\r\n\r\n" both positions are 15, and the field length computed below
    // would wrap, hence the separate case.
    const size_t head_end = rest.find("\r\n\r\n", eol);
    if (head_end == npos) {
      out.replies.push_back(std::move(r));
      break;  // cut inside the head
    }
    Framing framing;
    const std::string_view fields =
        head_end == eol ? std::string_view{} : rest.substr(eol + 2, head_end - eol - 2);
    if (std::string f = ReadFields(fields, framing); !f.empty()) return fail(f);
    const size_t body_at = head_end + 4;

    size_t used;
    if (!framing.body_marker) {
      // The server's own reply: its body runs to the end of the connection.
      r.body = std::string(rest.substr(body_at));
      // Nothing says how long this body should be, so it takes all that is left and the loop ends.
      used = rest.size();
    } else if (*framing.body_marker == "none" || r.status < 200 || r.status == 204 ||
               r.status == 304) {
      // A length or chunked coding is disregarded here: a 304 or the answer to a HEAD may announce
      // a body that it does not carry, and skipping that many bytes would swallow the next reply.
      used = body_at;
    } else if (framing.chunked) {
      std::string fault;
      const auto end = ReadChunks(rest, body_at, r, fault);
      if (!fault.empty()) return fail(fault);
      if (!end) {
        out.replies.push_back(std::move(r));
        break;
      }
      used = *end;
    } else if (framing.length) {
      if (rest.size() - body_at < *framing.length) {
        // Keeps the part of the body that did arrive.
        r.body = std::string(rest.substr(body_at));
        out.replies.push_back(std::move(r));
        break;
      }
      r.body = std::string(rest.substr(body_at, *framing.length));
      used = body_at + *framing.length;
    } else {
      return fail("a reply with a body but neither a length nor chunks");
    }
    r.whole = true;
    out.replies.push_back(std::move(r));
    // `used` counts from the start of this reply and covers at least its head, so each pass moves
    // forward.
    pos += used;
  }
  return out;
}

}  // namespace fuzz
