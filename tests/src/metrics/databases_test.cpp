// The rules of reading other databases that need no server: each database's share of what is
// left of the scrape as its lock timeout, which failures are refused log-ins, and how long a
// database that refused one rests, at explicit times.
#include "metrics/databases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "velmora/server_error.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(LockTimeoutForTest, ASharedRemainderAtLeastTheLeastTimeoutAtMostWhatTheServerTakes) {
  struct Case {
    nanoseconds remaining;
    size_t left;
    milliseconds want;
  };
  const Case cases[] = {
      {10s, 1, 10000ms},
      {10s, 4, 2500ms},
      {10s, 3, 3333ms},                       // rounded down
      {10s, 0, 10000ms},                      // no database left counts as one
      {1s + 999us, 1, 1000ms},                // whole milliseconds only
      {1s, 10, 100ms},                        // exactly the least
      {1s, 20, kLeastLockTimeout},            // below the least
      {50ms, 1, kLeastLockTimeout},           //
      {0ns, 3, kLeastLockTimeout},            // nothing left
      {-5s, 2, kLeastLockTimeout},            // past already
      {nanoseconds::max(), 1, 2147483647ms},  // an unset deadline
      {nanoseconds::max(), 2, 1073741823ms},
      {std::chrono::hours(24 * 30), 1, 2147483647ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LockTimeoutFor(c.remaining, c.left), c.want)
        << c.remaining.count() << "ns over " << c.left;
  }
}

base::Error ServerError(const std::string& sqlstate, const std::string& severity = "FATAL") {
  velmora::ServerErrorRecord r;
  r.severity = severity;
  r.sqlstate = sqlstate;
  r.msg = "refused for the test";
  return velmora::ToError(std::move(r));
}

TEST(RefusedLoginTest, TheServersOwnRefusalsOfTheLogInOnly) {
  struct Case {
    const char* name;
    base::Error error;
    bool refused;
  };
  const Case cases[] = {
      {"invalid authorization (pg_hba.conf rejects)", ServerError("28000"), true},
      {"invalid password", ServerError("28P01"), true},
      {"too many connections", ServerError("53300"), true},
      {"wrapped", base::Error::Wrap("connecting: pq: refused", ServerError("28P01")), true},
      {"no such database", ServerError("3D000"), false},
      {"the server is starting", ServerError("57P03"), false},
      {"a lock timeout", ServerError("55P03", "ERROR"), false},
      {"a broken connection", base::Error("driver: bad connection"), false},
      {"the deadline", base::DeadlineExceeded(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusedLogin(c.error), c.refused) << c.name;
}

TEST(DatabasesTest, ARefusedDatabaseRestsForFiveMinutesFromItsLastRefusal) {
  using Clock = Databases::Clock;
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(100);
  struct Step {
    const char* name;
    const char* noted;  // refused at `at`, or none
    Clock::duration at;
    const char* asked;  // whether this one rests at `at`
    bool resting;
  };
  const Step steps[] = {
      {"never refused", nullptr, 0s, "a", false},
      {"refused now", "a", 0s, "a", true},
      {"another one", nullptr, 0s, "b", false},
      {"a moment later", nullptr, 1ms, "a", true},
      {"just before the end", nullptr, kRefusedLoginRest - 1ns, "a", true},
      {"refused again", "a", 2min, "a", true},
      {"five minutes after the first", nullptr, kRefusedLoginRest, "a", true},
      {"just before the second's end", nullptr, 2min + kRefusedLoginRest - 1ns, "a", true},
      {"the second's end", nullptr, 2min + kRefusedLoginRest, "a", false},
      // Once over, the rest is forgotten, not kept for a time told out of order.
      {"asked again for an earlier time", nullptr, 3min, "a", false},
      {"the other refused", "b", 10min, "b", true},
      {"the first still free", nullptr, 10min, "a", false},
      {"long after", nullptr, 10min + kRefusedLoginRest, "b", false},
  };
  Databases d(DatabaseChoice{}, "postgres");
  for (const Step& s : steps) {
    if (s.noted) d.NoteRefused(s.noted, t0 + s.at);
    EXPECT_EQ(d.Resting(s.asked, t0 + s.at), s.resting) << s.name;
  }
}

}  // namespace
}  // namespace metrics
