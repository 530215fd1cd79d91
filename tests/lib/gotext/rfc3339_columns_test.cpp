// RFC 3339 texts of timestamp columns: the instants they give, or what is wrong with them.
#include <gtest/gtest.h>

#include <string>

#include "gotext/rfc3339.h"

namespace {

// A text that must parse, with its instant in two parts: unix holds whole seconds since 1970 in
// UTC, nanos the part of a second after them, so nanos stays at 0 or above even for times before
// the epoch.
struct Valid {
  const char* text;
  int64_t unix;
  int32_t nanos;
};

class ParseValid : public testing::TestWithParam<Valid> {};

// A zone offset is taken off the local time: 2023-12-31T19:30:00-04:30 is 19:30 plus 4:30, which
// is midnight UTC on 2024-01-01, so it shares 1704067200 with 2024-01-01T08:00:00+08:00.
TEST_P(ParseValid, GivesTheInstant) {
  auto t = gotext::ParseRFC3339(GetParam().text);
  // ASSERT ends the test here on a failed parse, before the lines below reach for an instant that
  // is not there.
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->Unix(), GetParam().unix);
  EXPECT_EQ(t->nanoseconds, GetParam().nanos);
}

// Expected values worked out independently (date -u -d ... +%s).
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseValid,
    testing::Values(Valid{"1970-01-01T00:00:00Z", 0, 0},
                    Valid{"2024-01-01T00:00:00.5Z", 1704067200, 500000000},
                    Valid{"2024-01-01T00:00:00.123456Z", 1704067200, 123456000},
                    Valid{"2024-01-01T00:00:00.123456789Z", 1704067200, 123456789},
                    // Digits below a nanosecond are dropped, not rounded.
                    Valid{"2024-01-01T00:00:00.1234567899Z", 1704067200, 123456789},
                    Valid{"2024-01-01T08:00:00+08:00", 1704067200, 0},
                    Valid{"2023-12-31T19:30:00-04:30", 1704067200, 0},
                    Valid{"2024-02-29T12:34:56Z", 1709210096, 0},
                    Valid{"2000-03-01T00:00:00Z", 951868800, 0},
                    // Before the epoch the whole seconds round down, as the fraction is kept apart.
                    Valid{"1969-12-31T23:59:59.5Z", -1, 500000000},
                    Valid{"1900-01-01T00:00:00Z", -2208988800, 0},
                    Valid{"9999-12-31T23:59:59Z", 253402300799, 0}));

// A text that must be refused, with a piece of the message rather than all of it, so a row names
// only what matters for its fault.
struct Invalid {
  const char* text;
  const char* error_part;
};

class ParseInvalid : public testing::TestWithParam<Invalid> {};

TEST_P(ParseInvalid, Fails) {
  auto t = gotext::ParseRFC3339(GetParam().text);
  ASSERT_FALSE(t.ok()) << "parsed " << GetParam().text;
  EXPECT_NE(t.error().message.find(GetParam().error_part), std::string::npos) << t.error().message;
  // rfind with position 0 can match only at the start, so this tests a prefix without searching
  // the rest of the message.
  EXPECT_EQ(t.error().message.rfind("parsing time ", 0), 0u) << t.error().message;
}

// Two kinds of refusal appear here. A text that breaks the layout is reported with the unread rest
// and the layout element expected there, "2006", "T" or "Z07:00"; a well-formed field with a bad
// value gets "out of range". Second 60 is refused too.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseInvalid,
    testing::Values(Invalid{"", R"(cannot parse "" as "2006")"},
                    Invalid{"infinity", R"(cannot parse "infinity" as "2006")"},
                    // The server's own text form is not RFC 3339.
                    Invalid{"2024-01-01 00:00:00+00", R"(cannot parse " 00:00:00+00" as "T")"},
                    Invalid{"2024-01-01T00:00:00+00", R"(as "Z07:00")"},
                    Invalid{"2024-01-01T00:00:00", R"(cannot parse "" as "Z07:00")"},
                    Invalid{"2024-01-01T00:00:00.Z", R"(as "Z07:00")"},
                    Invalid{"2024-13-01T00:00:00Z", "month out of range"},
                    Invalid{"2023-02-29T00:00:00Z", "day out of range"},
                    Invalid{"2024-04-31T00:00:00Z", "day out of range"},
                    Invalid{"2024-01-01T24:00:00Z", "hour out of range"},
                    Invalid{"2024-01-01T00:60:00Z", "minute out of range"},
                    Invalid{"2024-01-01T00:00:60Z", "second out of range"},
                    Invalid{"2024-01-01T00:00:00Zjunk", R"(extra text: "junk")"},
                    Invalid{"24-01-01T00:00:00Z", R"(as "2006")"}));

}  // namespace
