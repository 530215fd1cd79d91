/*
 * Checks the two readers of connection strings, ParseKeywordValue and ParseUrl, the hiding of
 * passwords by MaskConnString, and ParseConfigIn, where they meet: the string's form is read
 * first, later steps check the values, and a failure repeats the masked string. The tests are
 * mostly tables. KvCase rows for both readers run through ExpectParse, MaskCase rows through
 * MaskConnString and ErrorCase rows through the full parse. Texts are compared exactly, so a
 * changed wording or corner case shows up as a failed row.
 */
#include "velmora/conn_string.h"

#include <gtest/gtest.h>

#include "conn_env.h"
#include "gotext/quote.h"
#include "velmora/connect.h"

namespace velmora {
namespace {

// A row serves either reader: ParseKeywordValue for kKeywordCases, ParseUrl for kUrlCases. `want`
// is ignored when `error` is set.
struct KvCase {
  const char* name;
  std::string input;
  Settings want;
  const char* error = nullptr;  // when set, the parse must fail with exactly this reason
};

// Blanks after `=` are skipped and an unquoted value runs to the next blank, so `application_name=
// dbname=x` gives application_name the value `dbname=x`. One blank after a value is consumed as
// its end; a second is left over as a fragment without `=`, which fails. Unquoted escapes are
// undone in two passes, `\\` first and then `\'`: `a\\\'b` becomes `a\\'b` and then `a\'b`. A
// later keyword replaces an earlier one, with dbname and database counting as the same key.
const KvCase kKeywordCases[] = {
    {"plain pairs", "host=a port=5", {{"host", "a"}, {"port", "5"}}},
    {"blanks around keywords and after equals",
     "  host = a   port=   5",
     {{"host", "a"}, {"port", "5"}}},
    {"tabs newlines and form feeds separate",
     "host=a\tport=1\nuser=u\fpassword=p\vx=y\rz=w",
     {{"host", "a"}, {"port", "1"}, {"user", "u"}, {"password", "p"}, {"x", "y"}, {"z", "w"}}},
    {"dbname is stored as database", "dbname=x", {{"database", "x"}}},
    {"later dbname replaces database", "database=x dbname=y", {{"database", "y"}}},
    {"later database replaces dbname", "dbname=y database=x", {{"database", "x"}}},
    {"later keyword wins", "host=a host=b", {{"host", "b"}}},
    {"quoted value keeps blanks", "password='a b' user=u", {{"password", "a b"}, {"user", "u"}}},
    {"quoted backslash quote", R"(password='it\'s')", {{"password", "it's"}}},
    {"quoted double backslash", R"(password='a\\b')", {{"password", R"(a\b)"}}},
    {"quoted other backslash stays", R"(password='a\nb')", {{"password", R"(a\nb)"}}},
    {"quoted empty value", "a='' b=c", {{"a", ""}, {"b", "c"}}},
    {"quoted value directly followed by keyword", "host='a'port=1", {{"host", "a"}, {"port", "1"}}},
    {"unquoted backslash blank stays in value", R"(password=a\ b)", {{"password", R"(a\ b)"}}},
    {"unquoted backslash quote", R"(password=a\'b)", {{"password", "a'b"}}},
    {"unquoted double backslash", R"(password=a\\b)", {{"password", R"(a\b)"}}},
    {"pairs are undone before backslash quote", R"(password=a\\\'b)", {{"password", R"(a\'b)"}}},
    {"unquoted other backslash stays", R"(password=\x)", {{"password", R"(\x)"}}},
    {"empty value swallows the next keyword",
     "application_name= dbname=x",
     {{"application_name", "dbname=x"}}},
    {"empty value at the end", "host=", {{"host", ""}}},
    {"one trailing blank ends the value", "host=a ", {{"host", "a"}}},
    {"value may hold equals signs", "options=-c=x", {{"options", "-c=x"}}},
    {"keyword with inner blank", "a b=c", {{"a b", "c"}}},
    {"empty string", "", {}},
    {"no equals", "host", {}, "invalid dsn"},
    {"empty keyword", "=a", {}, "invalid dsn"},
    {"blank keyword", "  \t=a", {}, "invalid dsn"},
    {"word after value", "host=a b", {}, "invalid dsn"},
    {"two trailing blanks leave a fragment without equals", "host=a  ", {}, "invalid dsn"},
    {"unterminated quote",
     "password='abc",
     {},
     "unterminated quoted string in connection info string"},
    {"quoted value ending in backslash",
     R"(password='abc\)",
     {},
     "unterminated quoted string in connection info string"},
    {"escaped closing quote only",
     R"(password='abc\')",
     {},
     "unterminated quoted string in connection info string"},
    {"unquoted trailing backslash", R"(password=abc\)", {}, "invalid backslash"},
};

// The ASSERT macros return only from this helper, so a failing row does not keep the caller's loop
// from running the next rows. The reason is compared bare, without the `cannot parse` frame that
// the full parse puts around it.
void ExpectParse(const KvCase& c, const base::Result<Settings>& got) {
  SCOPED_TRACE(c.name);
  if (c.error) {
    ASSERT_FALSE(got.ok()) << "parsed although it should fail";
    EXPECT_EQ(got.error().message, c.error);
  } else {
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(KeywordValueTest, Cases) {
  for (const KvCase& c : kKeywordCases) ExpectParse(c, ParseKeywordValue(c.input));
}

// What the shared quoting routine writes, the reader gives back unchanged, also between other
// pairs.
TEST(KeywordValueTest, QuotedValuesReadBackExactly) {
  // Each pair is a value and its written form. Quotes are added for blanks, single quotes,
  // backslashes and the empty value; `=` and letters outside ASCII need none. An empty value must
  // be written `''`, as a bare `a=` would take the following `b=...` as its value.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a=b", "a=b"},
      {"pä=ß", "pä=ß"},
      {"", "''"},
      {" ", "' '"},
      {"pa ss", "'pa ss'"},
      {"it's", R"('it\'s')"},
      {"'", R"('\'')"},
      {R"(a\b)", R"('a\\b')"},
      {R"(ends\)", R"('ends\\')"},
      {R"(\')", R"('\\\'')"},
      {"tab\tlf\ncr\rvt\vff\f", "'tab\tlf\ncr\rvt\vff\f'"},
      {R"(pä ss'w\=rd)", R"('pä ss\'w\\=rd')"},
      {"password='x' y=z", R"('password=\'x\' y=z')"},
  };
  for (const auto& [value, written] : cases) {
    EXPECT_EQ(gotext::QuoteConnValue(value), written);
    // The same text is used twice and followed by `c=1`, so a value that ends too early or runs
    // too far spoils a neighbouring pair and fails the comparison.
    const std::string dsn = "a=" + written + " b=" + written + " c=1";
    auto got = ParseKeywordValue(dsn);
    ASSERT_TRUE(got.ok()) << dsn << ": " << got.error().message;
    EXPECT_EQ(*got, (Settings{{"a", value}, {"b", value}, {"c", "1"}})) << dsn;
  }
}

// What follows the last colon of the host part must be a port or nothing: `h1,h2:5433` passes,
// `h1:5432,h2` fails on `:5432,h2`, and `h1,[::1]` fails on `:1]`. `a:b:5` passes this check and
// fails only when host and port are split. Only the ports given are stored, so `h1,h2:5433` yields
// a single `5433`, which pairing later applies to both hosts. User information ends at the last
// `@`. A `dbname` in the query replaces the path's database, and of two query values with one name
// the first counts.
const KvCase kUrlCases[] = {
    {"host list with port on the last",
     "postgres://u:p@h1,h2:5433/db?sslmode=disable",
     {{"user", "u"},
      {"password", "p"},
      {"host", "h1,h2"},
      {"port", "5433"},
      {"database", "db"},
      {"sslmode", "disable"}}},
    {"ports on every host",
     "postgresql://h1:1,h2:2/d",
     {{"host", "h1,h2"}, {"port", "1,2"}, {"database", "d"}}},
    {"percent-decoded password",
     "postgres://u:p%40ss%3Aw@h/db",
     {{"user", "u"}, {"password", "p@ss:w"}, {"host", "h"}, {"database", "db"}}},
    {"at sign in the password is split at the last at sign",
     "postgres://u:p@ss@h/db",
     {{"user", "u"}, {"password", "p@ss"}, {"host", "h"}, {"database", "db"}}},
    {"user without password",
     "velmora://u@h:1/d",
     {{"user", "u"}, {"host", "h"}, {"port", "1"}, {"database", "d"}}},
    {"empty user part", "feldra://@h/d", {{"user", ""}, {"host", "h"}, {"database", "d"}}},
    {"bracketed IPv6 with port",
     "feldra://[::1]:5433/db",
     {{"host", "::1"}, {"port", "5433"}, {"database", "db"}}},
    {"bracketed IPv6 without port",
     "postgres://h1,[::1]/db",
     {},
     "invalid port \":1]\" after host"},
    {"IPv6 last with port",
     "postgres://h1,[::1]:5/x",
     {{"host", "h1,::1"}, {"port", "5"}, {"database", "x"}}},
    {"no authority host, query gives host",
     "postgres:///db?host=/tmp&port=5",
     {{"host", "/tmp"}, {"port", "5"}, {"database", "db"}}},
    {"query values first wins and decode plus",
     "postgres://h/?a=1&a=2&b=x+y&c=%41",
     {{"host", "h"}, {"a", "1"}, {"b", "x y"}, {"c", "A"}}},
    {"undecodable query pair is dropped", "postgres://h/?a=%zz&b=1", {{"host", "h"}, {"b", "1"}}},
    {"leading slashes of the path are removed",
     "postgres://h//db",
     {{"host", "h"}, {"database", "db"}}},
    {"path is percent-decoded", "postgres://h/d%20b", {{"host", "h"}, {"database", "d b"}}},
    {"fragment is ignored", "postgres://h/d#frag", {{"host", "h"}, {"database", "d"}}},
    {"empty port after colon", "postgres://h:/d", {{"host", "h"}, {"database", "d"}}},
    {"dbname query parameter names the database",
     "postgres://h/d?dbname=other",
     {{"host", "h"}, {"database", "other"}}},
    {"empty host list elements are skipped",
     "postgres://h1,,h2/d",
     {{"host", "h1,h2"}, {"database", "d"}}},
    {"port on an earlier host only",
     "postgres://h1:5432,h2/db",
     {},
     "invalid port \":5432,h2\" after host"},
    {"too many colons",
     "postgres://a:b:5/db",
     {},
     "failed to split host:port in 'a:b:5', err: address a:b:5: too many colons in address"},
    {"bad escape in path", "postgres://h/d%zz", {}, "invalid URL escape \"%zz\""},
    {"bad escape in password", "postgres://u:%4@h/d", {}, "invalid URL escape \"%4\""},
    {"control character", "postgres://h/d\x01", {}, "invalid control character in URL"},
    {"blank in user information", "postgres://u:a b@h/d", {}, "invalid userinfo"},
    {"invalid character in host", "postgres://h{x}/d", {}, "invalid character \"{\" in host name"},
};

TEST(UrlTest, Cases) {
  for (const KvCase& c : kUrlCases) {
    // The form is told from the scheme alone, so rows whose URL cannot be read must still count as
    // URLs; they would otherwise be read as keyword pairs and fail with the wrong reason.
    EXPECT_TRUE(IsUrlForm(c.input)) << c.name;
    ExpectParse(c, ParseUrl(c.input));
  }
}

TEST(UrlFormTest, OnlyTheFourSchemesInExactCase) {
  for (const char* yes : {"postgres://h", "postgresql://h", "velmora://h", "feldra://h"}) {
    EXPECT_TRUE(IsUrlForm(yes)) << yes;
  }
  for (const char* no : {"Postgres://h", "postgres:/h", "mysql://h", "host=postgres://h", ""}) {
    EXPECT_FALSE(IsUrlForm(no)) << no;
  }
}

// `want` is the whole masked string, so the text around the password that must survive is checked
// too.
struct MaskCase {
  const char* name;
  std::string input;
  std::string want;
};

const MaskCase kMaskCases[] = {
    {"keyword password", "host=a password=secret user=u", "host=a password=xxxxx user=u"},
    {"quoted password with blank", "password='se cret' host=a", "password=xxxxx host=a"},
    {"empty password", "host=a password=", "host=a password=xxxxx"},
    {"every password occurrence", "password=a password=b", "password=xxxxx password=xxxxx"},
    {"unterminated quoted password", "password='secret", "password=xxxxx"},
    {"no password left alone", "host=a user=u", "host=a user=u"},
    {"postgres URL password", "postgres://u:secret@h/db", "postgres://u:xxxxx@h/db"},
    {"postgres URL keeps query", "postgresql://u:p%40ss@h:5/db?sslmode=disable",
     "postgresql://u:xxxxx@h:5/db?sslmode=disable"},
    {"postgres URL without password", "postgres://u@h/db", "postgres://u@h/db"},
    {"postgres URL user is written escaped", "postgres://u%20x:pw@h/db",
     "postgres://u%20x:xxxxx@h/db"},
    {"velmora URL textual masking", "velmora://u:secret@h/db", "velmora://u:xxxxxx@h/db"},
    {"feldra URL textual masking", "feldra://u:secret@h:5/db", "feldra://u:xxxxxx@h:5/db"},
    {"unreadable postgres URL textual masking", "postgres://u:sec ret@h/db",
     "postgres://u:xxxxxx@h/db"},
    // Forms the plain textual rules would let through.
    {"blanks around equals", "password = secret user=u", "password=xxxxx user=u"},
    {"escaped quote inside a quoted password", R"(password='a\'b c' host=h)",
     "password=xxxxx host=h"},
    {"escaped blank inside an unquoted password", R"(password=a\ b host=h)",
     "password=xxxxx host=h"},
    {"sslpassword", "sslpassword=keypass host=h", "sslpassword=xxxxx host=h"},
    {"colon inside a URL password", "velmora://u:pa:ss@h/db", "velmora://u:xxxxxx@h/db"},
    {"at sign inside a URL password", "feldra://u:p@ss@h/db", "feldra://u:xxxxxx@h/db"},
    {"query password in a non-postgres URL", "velmora://h/db?password=secret&x=1",
     "velmora://h/db?password=xxxxx"},
    {"quoted password with escapes and other letters", R"(user=u password='pä ss\'w\\=rd' x=y)",
     "user=u password=xxxxx x=y"},
    {"bare password with equals signs and quotes", "password=a=b'c host=h",
     "password=xxxxx host=h"},
    // The textual rules alone would mask from the user's text up to the password's blank.
    {"user ending like the start of a quoted password",
     R"(user='vx password=' password='se cret' dbname=d)",
     "user='vx password=xxxxx password=xxxxx dbname=d"},
};

TEST(MaskTest, Cases) {
  for (const MaskCase& c : kMaskCases) EXPECT_EQ(MaskConnString(c.input), c.want) << c.name;
}

// A masked URL is still a URL: it reads back to the same settings, the password as the mask, or
// fails in the same way. A password query parameter that does not read is masked all the same.
const MaskCase kRedactedUrlCases[] = {
    {"escape in the host list that decodes to a character a host may not hold",
     "postgres://urim:p%39ss@h1,h2:5433m:p%3es://x", "postgres://urim:xxxxx@h1,h2:5433m:p%3Es://x"},
    {"escaped percent sign in the host", "postgres://u:pw@h%25x/db", "postgres://u:xxxxx@h%25x/db"},
    {"escaped colon in the host would read as a port", "postgres://u:pw@h%3Ax/db",
     "postgres://u:xxxxx@h%3Ax/db"},
    {"escaped brackets in the host", "postgres://u:pw@%5Bh%5D:5/db", "postgres://u:xxxxx@[h]:5/db"},
    {"escaped bracket that would open an address", "postgres://u:pw@%5Bh/db",
     "postgres://u:xxxxx@%5Bh/db"},
    {"bracketed address with port", "postgres://u:pw@[::1]:5433/db",
     "postgres://u:xxxxx@[::1]:5433/db"},
    {"user with escaped colon and at sign", "postgres://a%3Ab%40c:pw@h/db",
     "postgres://a%3Ab%40c:xxxxx@h/db"},
    {"every password query parameter, however its name is written",
     "postgresql://u@h/db?sslmode=disable&password=secret&pass%77ord=s2&password&x=password",
     "postgresql://u@h/db?sslmode=disable&password=xxxxx&pass%77ord=xxxxx&password=xxxxx&"
     "x=password"},
    {"empty authority before the path", "postgres://u:pw@/db#f", "postgres://u:xxxxx@/db#f"},
    {"password query parameter that does not read", "postgres://h/db?password=se%zzcret",
     "postgres://h/db?password=xxxxx"},
};

// Besides the masked text itself, this checks that the text is still usable: the original and the
// expected text are both parsed and must agree, apart from the password.
TEST(MaskTest, RedactedUrlReadsBack) {
  for (const MaskCase& c : kRedactedUrlCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskConnString(c.input), c.want);
    auto original = ParseUrl(c.input);
    // Parsing `c.want` stands in for parsing the real output, as the comparison above holds the
    // two equal.
    auto again = ParseUrl(c.want);
    ASSERT_EQ(again.ok(), original.ok());
    if (!original.ok()) {
      // When the original cannot be read, the masked one must fail for the same reason, so masking
      // may not hide or alter the fault.
      EXPECT_EQ(again.error().message, original.error().message);
      continue;
    }
    Settings expected = *original;
    // Either side may hold a password. With `?password=se%zzcret` the original drops the
    // undecodable pair and has none, while the masked URL reads back `xxxxx`, so checking the
    // original alone would miss this row.
    if (expected.count("password") || again->count("password")) expected["password"] = "xxxxx";
    EXPECT_EQ(*again, expected);
  }
}

// Full error texts of ParseConfig, masking included, in a controlled environment.
struct ErrorCase {
  const char* name;
  std::string dsn;
  // The complete message is compared, since it repeats the connection string and a password left
  // in it would show here.
  std::string want;
};

// A message names the masked string, the failed step and the reason; a bad logger level gives just
// `invalid log level`. The steps run in a fixed order: string form, service file,
// min_read_buffer_size, cp_buffer_size, connect_timeout, loggerLevel, then port and TLS for each
// host in turn, then target_session_attrs. So with `host=a,b port=1,0 sslmode=bogus` host a's TLS
// fails before b's port 0 is seen. In `port= password=secret` the port's value is the text
// `password=secret`, so the mask must reach the reason as well.
const ErrorCase kErrorCases[] = {
    {"malformed keyword form", "host=a password=secret user",
     "cannot parse `host=a password=xxxxx user`: failed to parse as DSN (invalid dsn)"},
    {"unterminated quote", "password='secret",
     "cannot parse `password=xxxxx`: failed to parse as DSN (unterminated quoted string in "
     "connection info string)"},
    {"invalid backslash", R"(host=h password=abc\)",
     "cannot parse `host=h password=xxxxx`: failed to parse as DSN (invalid backslash)"},
    {"URL with port on an earlier host", "postgres://u:secret@h1:5432,h2/db",
     "cannot parse `postgres://u:xxxxxx@h1:5432,h2/db`: failed to parse as URL (invalid port "
     "\":5432,h2\" after host)"},
    {"URL host split", "postgres://u:secret@a:b:5/db",
     "cannot parse `postgres://u:xxxxx@a:b:5/db`: failed to parse as URL (failed to split "
     "host:port in 'a:b:5', err: address a:b:5: too many colons in address)"},
    {"missing service file", "service=s servicefile=/nonexistent/svc password=pw",
     "cannot parse `service=s servicefile=/nonexistent/svc password=xxxxx`: failed to read "
     "service (failed to read service file: /nonexistent/svc)"},
    {"min_read_buffer_size not decimal", "min_read_buffer_size=abc",
     "cannot parse `min_read_buffer_size=abc`: cannot parse min_read_buffer_size (parsing "
     "\"abc\": invalid syntax)"},
    {"min_read_buffer_size empty", "min_read_buffer_size=''",
     "cannot parse `min_read_buffer_size=''`: cannot parse min_read_buffer_size (parsing \"\": "
     "invalid syntax)"},
    {"min_read_buffer_size above 32 bits", "min_read_buffer_size=2147483648",
     "cannot parse `min_read_buffer_size=2147483648`: cannot parse min_read_buffer_size (parsing "
     "\"2147483648\": value out of range)"},
    {"cp_buffer_size not decimal", "cp_buffer_size=1k",
     "cannot parse `cp_buffer_size=1k`: cannot parse cp_buffer_size (parsing \"1k\": invalid "
     "syntax)"},
    {"negative timeout", "connect_timeout=-1",
     "cannot parse `connect_timeout=-1`: invalid connect_timeout (negative timeout)"},
    {"timeout not decimal", "connect_timeout=2s",
     "cannot parse `connect_timeout=2s`: invalid connect_timeout (parsing \"2s\": invalid syntax)"},
    {"bad logger level is bare", "loggerLevel=loud password=x", "invalid log level"},
    {"port zero", "host=h port=0 password=pw",
     "cannot parse `host=h port=0 password=xxxxx`: invalid port (outside range)"},
    {"port above 16 bits", "port=65536",
     "cannot parse `port=65536`: invalid port (parsing \"65536\": value out of range)"},
    {"port empty", "port=''",
     "cannot parse `port=''`: invalid port (parsing \"\": invalid syntax)"},
    {"port of the second host", "host=a,b port=1,x",
     "cannot parse `host=a,b port=1,x`: invalid port (parsing \"x\": invalid syntax)"},
    {"invalid sslmode", "sslmode=bogus",
     "cannot parse `sslmode=bogus`: failed to configure TLS (pq: sslmode is invalid)"},
    {"only sslkey", "sslkey=/k.key",
     "cannot parse `sslkey=/k.key`: failed to configure TLS (pq: both \"sslcert\" and \"sslkey\" "
     "are required)"},
    {"unreadable root certificate with prefer", "sslmode=prefer sslrootcert=/nonexistent/root.crt",
     "cannot parse `sslmode=prefer sslrootcert=/nonexistent/root.crt`: failed to configure TLS "
     "(unable to read CA file: open /nonexistent/root.crt: No such file or directory)"},
    {"unknown session attribute", "target_session_attrs=Primary",
     "cannot parse `target_session_attrs=Primary`: unknown target_session_attrs value: Primary"},
    // Several faults: the first in the fixed order is reported.
    {"form before everything", "host='a min_read_buffer_size=x",
     "cannot parse `host='a min_read_buffer_size=x`: failed to parse as DSN (unterminated "
     "quoted string in connection info string)"},
    {"service before buffer sizes", "service=s servicefile=/nonexistent min_read_buffer_size=x",
     "cannot parse `service=s servicefile=/nonexistent min_read_buffer_size=x`: failed to read "
     "service (failed to read service file: /nonexistent)"},
    {"min_read before cp", "cp_buffer_size=y min_read_buffer_size=x",
     "cannot parse `cp_buffer_size=y min_read_buffer_size=x`: cannot parse min_read_buffer_size "
     "(parsing \"x\": invalid syntax)"},
    {"cp before timeout", "connect_timeout=-1 cp_buffer_size=y",
     "cannot parse `connect_timeout=-1 cp_buffer_size=y`: cannot parse cp_buffer_size (parsing "
     "\"y\": invalid syntax)"},
    {"timeout before logger level", "loggerLevel=bad connect_timeout=-1",
     "cannot parse `loggerLevel=bad connect_timeout=-1`: invalid connect_timeout (negative "
     "timeout)"},
    {"logger level before port", "port=0 loggerLevel=bad", "invalid log level"},
    {"first host's port before TLS", "host=a,b port=0,1 sslmode=bogus",
     "cannot parse `host=a,b port=0,1 sslmode=bogus`: invalid port (outside range)"},
    {"first host's TLS before second port", "host=a,b port=1,0 sslmode=bogus",
     "cannot parse `host=a,b port=1,0 sslmode=bogus`: failed to configure TLS (pq: sslmode is "
     "invalid)"},
    {"TLS before session attributes", "sslmode=bogus target_session_attrs=x",
     "cannot parse `sslmode=bogus target_session_attrs=x`: failed to configure TLS (pq: sslmode "
     "is invalid)"},
    // A password that an empty value swallowed is masked where that value is repeated.
    {"password swallowed by an empty port", "port= password=secret",
     "cannot parse `port= password=xxxxx`: invalid port (parsing \"password=xxxxx\": invalid "
     "syntax)"},
    {"password swallowed by an empty session attribute", "target_session_attrs= password=secret",
     "cannot parse `target_session_attrs= password=xxxxx`: unknown target_session_attrs value: "
     "password=xxxxx"},
    {"password swallowed by an empty root certificate path",
     "sslmode=prefer sslrootcert= password=secret",
     "cannot parse `sslmode=prefer sslrootcert= password=xxxxx`: failed to configure TLS (unable "
     "to read CA file: open password=xxxxx: No such file or directory)"},
};

TEST(ParseErrorTest, ExactTexts) {
  rig::TempDir home;
  for (const ErrorCase& c : kErrorCases) {
    // Each row gets an environment without variables, so a fault can come only from the string and
    // what it names.
    auto got = ParseConfigIn(c.dsn, vtest::TestEnv(home));
    // Reported and skipped rather than asserted, because a successful result has no error to
    // compare and the remaining rows should still run.
    if (got.ok()) {
      ADD_FAILURE() << c.name << ": parsed although it should fail";
      continue;
    }
    EXPECT_EQ(got.error().message, c.want) << c.name;
  }
}

// For a TCP host both `sslmode=bogus` and an `sslkey` without `sslcert` are errors, as kErrorCases
// shows. A host that starts with `/` is a socket directory: its TLS settings are not examined, and
// it gets one plain attempt.
TEST(ParseConfigTest, UnixSocketHostIgnoresTlsSettings) {
  rig::TempDir home;
  auto got = ParseConfigIn("host=/run/pg sslmode=bogus sslkey=/only", vtest::TestEnv(home));
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ((*got)->attempts.size(), 1u);
  EXPECT_EQ((*got)->attempts[0].tls, nullptr);
}

TEST(ParseConfigTest, MinReadBufferSizeRules) {
  rig::TempDir home;
  // Zero selects the default 8192, but 3 is raised to 5, and 16 or 100000 pass unchanged. A
  // leading plus sign is part of a valid number.
  const std::pair<const char*, int32_t> cases[] = {{"", 8192},
                                                   {"min_read_buffer_size=0", 8192},
                                                   {"min_read_buffer_size=3", 5},
                                                   {"min_read_buffer_size=100000", 100000},
                                                   {"min_read_buffer_size=+16", 16}};
  for (const auto& [dsn, want] : cases) {
    auto got = ParseConfigIn(dsn, vtest::TestEnv(home));
    ASSERT_TRUE(got.ok()) << dsn << ": " << got.error().message;
    EXPECT_EQ((*got)->min_read_buffer_size, want) << dsn;
    // The login parameters must carry the adjusted value, not the number as written: 5 for a given
    // 3.
    EXPECT_EQ((*got)->MakeLoginParams().min_read_buffer_size, want) << dsn;
  }
  // A minus sign is valid syntax, so a negative size is refused with a reason of its own rather
  // than `invalid syntax`, and is not raised to 5 as 3 is.
  auto negative = ParseConfigIn("min_read_buffer_size=-1", vtest::TestEnv(home));
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().message,
            "cannot parse `min_read_buffer_size=-1`: cannot parse min_read_buffer_size (negative "
            "size)");
}

}  // namespace
}  // namespace velmora
