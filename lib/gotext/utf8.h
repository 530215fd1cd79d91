// UTF-8: decoding, checking, encoding and counting, for every reader and writer in the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gotext {

// Decodes the sequence at s[i] (i < s.size()): its code point, with its length in *len. Bytes
// that are not well-formed UTF-8 (a stray or truncated sequence, an overlong form, a surrogate,
// a code point past U+10FFFF) give -1 and a length of 1, as Go's utf8.DecodeRuneInString reads
// them.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len);

// True when all of `s` is well-formed UTF-8 in the sense of DecodeRune.
bool ValidUtf8(std::string_view s);

// Appends code point `r` (at most U+10FFFF, not a surrogate) as UTF-8.
void AppendRune(std::string& out, uint32_t r);

// Not Go's utf8.RuneCountInString: the bytes that do not continue a sequence (all but
// 10xxxxxx). For valid UTF-8 that is the number of characters; a stray continuation byte counts
// 0, every other byte of an ill-formed sequence 1. Widths of help and log texts count so.
size_t CountLeadBytes(std::string_view s);

// The length the first byte of `s` (not empty) announces, at most s.size(): 1 for ASCII and for
// a byte that announces none, 2 to 4 for a lead byte; what follows it is not checked. The flag
// reader takes a short flag's letter so.
size_t AnnouncedLength(std::string_view s);

}  // namespace gotext
