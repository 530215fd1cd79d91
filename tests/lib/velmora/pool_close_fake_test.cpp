// The pool's closing of working connections against a scripted server that never hangs up by
// itself: every close that frees a slot or ends a pinned connection waits for the server (here
// until the grace period ends) before it returns, and a connection to another database logs in
// with the very start-up message of the pool's own but for the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deadline_checks.h"
#include "fake_server.h"
#include "rig/process.h"
#include "velmora/cancel.h"
#include "velmora/db.h"

namespace {

using namespace vtest;
using velmora::DB;

// What the server saw of each connection, by the order they came in.
struct Seen {
  std::mutex mu;
  std::map<int, std::vector<std::pair<std::string, std::string>>> startup;
  std::map<int, bool> terminated;  // sent Terminate, then hung up
};

std::vector<std::pair<std::string, std::string>> Params(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 4;  // the protocol version
  while (at < body.size() && body[at] != '\0') {
    const size_t k_end = body.find('\0', at);
    const size_t v_end = body.find('\0', k_end + 1);
    if (k_end == std::string::npos || v_end == std::string::npos) break;
    out.emplace_back(body.substr(at, k_end - at), body.substr(k_end + 1, v_end - k_end - 1));
    at = v_end + 1;
  }
  return out;
}

// Logs in, answers ";" and any other statement (with one row, 1), and after Terminate waits for
// the client to hang up.
FakeListener::Script Server(Seen& seen) {
  return [&seen](ServerSide& s, int index) {
    auto startup = s.ReadStartup();
    if (!startup) return;
    {
      std::lock_guard l(seen.mu);
      seen.startup[index] = Params(startup->body);
    }
    s.Send(LoginDone());
    for (;;) {
      auto m = s.Read();
      if (!m) return;
      if (m->type == 'X') {
        const bool hung_up = s.WaitClosed(10000);
        std::lock_guard l(seen.mu);
        seen.terminated[index] = hung_up;
        return;
      }
      if (m->type != 'Q') continue;
      if (m->body == std::string(";\0", 2)) {
        s.Send(Msg('I', "") + Ready());
      } else {
        s.Send(RowDesc({{"x", 23}}) + DataRow({"1"}) + Complete("SELECT 1") + Ready());
      }
    }
  };
}

// Closing tells the server at once and does not wait; the slot is free only once the server has
// hung up (here: never, so after the grace period), so whoever needs it at the cap waits.
TEST(PoolCloseFake, ClosingWaitsForTheServer) {
  const std::string other = "x' host=127.0.0.2 dbname=y";
  struct Case {
    const char* name;
    int closed;  // the connection (by arrival) that the timed step closes
    bool waits;  // whether the timed step waits for the server's hang-up
    // Runs up to the step that closes a connection, runs it, and returns how long it took.
    std::function<Clock::duration(DB& db, const std::string& other)> run;
  };
  const Case cases[] = {
      {"a pinned connection to another database ends", 0, false,
       [](DB& db, const std::string& other) {
         auto pinned = db.Pinned(other);
         EXPECT_TRUE(pinned->Ping().ok());
         const auto t0 = Clock::now();
         pinned.reset();
         return Since(t0);
       }},
      {"a discarded pinned connection of the pool", 0, false,
       [](DB& db, const std::string&) {
         auto pinned = db.Pinned();
         EXPECT_TRUE(pinned->Ping().ok());
         pinned->DiscardPinned();
         const auto t0 = Clock::now();
         pinned.reset();
         return Since(t0);
       }},
      {"an idle connection evicted at the cap", 0, true,
       [](DB& db, const std::string& other) {
         db.SetMaxOpenConns(1);
         EXPECT_TRUE(db.Ping().ok());
         auto pinned = db.Pinned(other);
         const auto t0 = Clock::now();
         EXPECT_TRUE(pinned->Ping().ok());
         return Since(t0);
       }},
      {"a connection beyond the idle ones kept", 2, false,
       [](DB& db, const std::string&) {
         std::vector<velmora::Rows> open;
         for (int i = 0; i < 3; ++i) {
           auto rows = db.Query("SELECT 1");
           EXPECT_TRUE(rows.ok());
           if (!rows.ok()) return Clock::duration{};
           EXPECT_TRUE(rows->Next());
           open.push_back(std::move(*rows));
         }
         open[0].Close();
         open[1].Close();
         const auto t0 = Clock::now();
         open[2].Close();
         return Since(t0);
       }},
      {"a new connection at the cap, the slot's last one closing", 0, true,
       [](DB& db, const std::string& other) {
         db.SetMaxOpenConns(1);
         {
           auto pinned = db.Pinned(other);
           EXPECT_TRUE(pinned->Ping().ok());
         }
         const auto t0 = Clock::now();
         EXPECT_TRUE(db.Ping().ok());
         return Since(t0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    FakeListener server(Server(seen));
    auto opened = DB::Open("velmora", server.Dsn("application_name=vx_fake search_path=s1,s2"));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    std::shared_ptr<DB> db = std::move(*opened);
    const Clock::duration took = c.run(*db, other);
    if (c.waits) {
      EXPECT_GE(took, velmora::kCancelGrace) << "the slot was taken before the server let go";
    } else {
      EXPECT_LT(took, velmora::kCancelGrace) << "the close waited for the server";
    }
    EXPECT_LT(took, kBound);
    // A close told and not yet reaped hangs up at the latest when the pool goes.
    db.reset();
    // The server's side notes the hang-up in its own time.
    EXPECT_TRUE(rig::Process::WaitFor(
        [&] {
          std::lock_guard l(seen.mu);
          auto it = seen.terminated.find(c.closed);
          return it != seen.terminated.end() && it->second;
        },
        kBound))
        << "no Terminate, or no hang-up after it";
  }
}

TEST(PoolCloseFake, OtherDatabaseLogsInWithTheSameStartupButTheDatabase) {
  Seen seen;
  FakeListener server(Server(seen));
  auto opened = DB::Open("velmora", server.Dsn("application_name=vx_fake search_path=s1,s2"));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto db = *opened;
  const std::vector<std::string> names = {"x' host=127.0.0.2 dbname=y", "postgres://u@h/d", "a b"};
  ASSERT_TRUE(db->Ping().ok());
  for (const auto& name : names) {
    auto pinned = db->Pinned(name);
    ASSERT_TRUE(pinned->Ping().ok());
  }
  std::lock_guard l(seen.mu);
  ASSERT_EQ(seen.startup.size(), names.size() + 1);
  const auto& own = seen.startup[0];
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    auto want = own;
    for (auto& [key, value] : want) {
      if (key == "database") value = names[i];
    }
    EXPECT_EQ(seen.startup[static_cast<int>(i + 1)], want);
  }
  const std::pair<std::string, std::string> database{"database", "db"};
  EXPECT_NE(std::find(own.begin(), own.end(), database), own.end());
}

}  // namespace
