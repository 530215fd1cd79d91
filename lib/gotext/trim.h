// Blanks cut from both ends of a text. The readers have always differed in what they count as a
// blank, so each names its set; none of them is Go's strings.TrimSpace, which also cuts the
// Unicode spaces (U+0085, U+00A0 and more).
#pragma once

#include <string_view>

namespace gotext {

// C's isspace in the "C" locale: space, \t, \n, \v, \f and \r (connection strings, the password
// and service files, byte sizes).
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// HTTP's optional white space: space and horizontal tab (header values).
inline constexpr std::string_view kSpaceTab = " \t";
// Space, tab, CR and LF: the lines of a PEM block.
inline constexpr std::string_view kLineBlanks = " \t\r\n";
// The space alone: the pieces of an Accept header.
inline constexpr std::string_view kSpace = " ";

// `s` without the leading and trailing bytes found in `blanks`; a view into `s`, empty (at its
// end) when `s` holds blanks only.
std::string_view Trim(std::string_view s, std::string_view blanks);

}  // namespace gotext
