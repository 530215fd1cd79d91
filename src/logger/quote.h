// Value text of the key=value log form.
#pragma once

#include <string>
#include <string_view>

namespace logger {

// Double-quoted with backslash escapes: \" \\ \a \b \f \n \r \t \v, other control and
// non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN.
void AppendQuoted(std::string& out, std::string_view s);
// Bare when only ASCII letters, digits and - . / @ ^ _ +; quoted otherwise.
void AppendValue(std::string& out, std::string_view v);

}  // namespace logger
