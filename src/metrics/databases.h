// The databases of the instance beyond the connected one whose per-table statistics a scrape
// reads, chosen afresh on every scrape, and which of them rest after refusing a log-in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "velmora/db.h"

namespace metrics {

// Which databases to read besides the connected one.
struct DatabaseChoice {
  enum class Mode : uint8_t { kAll, kList };
  Mode mode = Mode::kAll;
  std::vector<std::string> names;                  // kList: as given, duplicates dropped
  std::function<bool(std::string_view)> excluded;  // null: none
  size_t limit = 100;
};

// A database that refused the log-in is not tried again before this, so that the server's log
// does not get a failed log-in per scrape.
inline constexpr std::chrono::minutes kRefusedLoginRest{5};

// The least lock timeout a database's statements run with.
inline constexpr std::chrono::milliseconds kLeastLockTimeout{100};

// The lock timeout of the next database's statements: what is left of the scrape shared by the
// `left` databases still to read (itself included), at least kLeastLockTimeout.
std::chrono::milliseconds LockTimeoutFor(std::chrono::nanoseconds remaining, size_t left);

// Whether the server refused the log-in itself (no such role, a wrong password, too many
// connections), which a retry on the next scrape would only repeat.
bool RefusedLogin(const base::Error& e);

class Databases {
 public:
  using Clock = std::chrono::steady_clock;

  // `connected`: the database the areas read anyway; never chosen.
  Databases(DatabaseChoice choice, std::string connected);

  // The databases to read, in name order, from the instance's list read over `db`; an error when
  // the list could not be read. Those left out are told at debug; those beyond the limit in a
  // warning whenever that set changes.
  base::Result<std::vector<std::string>> Choose(velmora::DB& db);

  // How many databases a scrape reads at the most.
  size_t limit() const { return choice_.limit; }

  // Whether `name` refused a log-in less than kRefusedLoginRest before `now`.
  bool Resting(const std::string& name, Clock::time_point now);
  void NoteRefused(const std::string& name, Clock::time_point now);

 private:
  std::vector<std::string> choose(const std::map<std::string, bool>& listed) const;
  void tellBeyondLimit(const std::vector<std::string>& beyond);

  const DatabaseChoice choice_;
  const std::string connected_;
  std::mutex mu_;
  // Only chosen databases, and only for kRefusedLoginRest: bounded by the limit.
  std::map<std::string, Clock::time_point> refused_;
  size_t beyond_count_ = 0;  // what the last warning told
  std::string beyond_first_;
};

}  // namespace metrics
