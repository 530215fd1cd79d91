// Quoted texts as Go prints them. Go quotes in more than one way, and so do the messages that
// copy it: strconv's %q for values, the time package's plainer forms in its parse errors. The
// quoting of values in messages and connection strings lives here; the output formats' own
// escapes (exposition, log values, HTML, shell words) stay with their writers.
#pragma once

#include <string>
#include <string_view>

namespace gotext {

// strconv.Quote: \" \\ \a \b \f \n \r \t \v, \xNN for bytes that are not valid UTF-8 and for
// control characters, \uNNNN or \UNNNNNNNN for other characters that do not print.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// %q of a byte: the rune of the same number in single quotes, escaped as strconv.QuoteRune does.
std::string QuoteByte(char c);

// The time package's duration errors: printable ASCII as it is (with \" and \\), every other
// byte as \xNN, so that no byte of the text can upset a terminal.
std::string QuoteASCII(std::string_view s);

// The timestamp-column errors: \" \\ \n \r \t, other control bytes as \xNN, every other byte as
// it is; these texts have always kept a column's non-ASCII bytes readable.
std::string QuoteControls(std::string_view s);

// In double quotes with no escapes: the driver's URL errors show the text as it was written.
std::string QuoteVerbatim(std::string_view s);

// Protocol-buffer text notation, in which the metrics library's error texts render samples: in
// double quotes, \" \\ \n \r \t escaped; a byte from 0x80 up kept together with the continuation
// bytes that follow it (four bytes at most) when they form one well-formed character, every other
// control or high byte as a three-digit octal escape. Unlike Quote, a character followed by a
// stray continuation byte is escaped whole.
void AppendProtoTextQuoted(std::string& out, std::string_view s);

// Not one of Go's forms: s as a value of a keyword=value connection string, so that the driver
// reads back exactly s: bare when it can stand alone, otherwise in single quotes, a quote or a
// backslash inside escaped with a backslash (an empty value, white space, a quote or a
// backslash make it quoted).
void AppendConnValue(std::string& out, std::string_view s);
std::string QuoteConnValue(std::string_view s);

}  // namespace gotext
