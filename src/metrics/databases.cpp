/*
 * Reads the instance's database list, filters and sorts it, cuts it at the limit and remembers
 * which names refused a log-in. Choose runs the query, passes the rows through choose, reports the
 * cut through tellBeyondLimit and forgets refusals of names no longer chosen. Resting and
 * NoteRefused work on those refusals with times the caller passes in. mu_ guards the refusals and
 * the last limit warning, and is not held during the query.
 */
#include "metrics/databases.h"

#include <algorithm>
#include <set>
#include <utility>

#include "logger/logger.h"
#include "velmora/server_error.h"

namespace metrics {

namespace {

// Every database with whether the role may connect to it: allowed, not a template, not left
// invalid by an interrupted DROP DATABASE, and the CONNECT privilege.
constexpr std::string_view kDatabasesSQL =
    "SELECT datname, datallowconn AND NOT datistemplate AND datconnlimit <> -2 AND "
    "has_database_privilege(oid, 'CONNECT') AS connectable FROM pg_database";

}  // namespace

// Caps, then divides, then raises to the floor: 10 s for 4 databases gives 2500 ms each, while 200
// ms for 4 gives 50 and so 100. A `left` of 0 counts as 1, and time already overrun also yields
// the floor.
std::chrono::milliseconds LockTimeoutFor(std::chrono::nanoseconds remaining, size_t left) {
  // The server takes at most INT_MAX milliseconds.
  constexpr std::chrono::milliseconds kMost{2147483647};
  const auto share = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<std::chrono::nanoseconds>(remaining, kMost) /
      static_cast<int64_t>(std::max<size_t>(left, 1)));
  return std::max(share, std::chrono::milliseconds(kLeastLockTimeout));
}

bool RefusedLogin(const base::Error& e) {
  const std::string state = velmora::SqlState(e);
  return state == "28000" || state == "28P01" || state == "53300";
}

Databases::Databases(DatabaseChoice choice, std::string connected)
    : choice_(std::move(choice)), connected_(std::move(connected)) {}

base::Result<std::vector<std::string>> Databases::Choose(velmora::DB& db) {
  auto rows = db.Query(kDatabasesSQL);
  if (!rows.ok()) return std::move(rows).error();
  std::map<std::string, bool> listed;
  std::string name;
  bool connectable = false;
  while (rows->Next()) {
    if (auto st = rows->Scan(&name, &connectable); !st.ok()) {
      LOG_DEBUG("Failed to scan database row: {}", st.error().message);
      continue;
    }
    listed[name] = connectable;
  }
  // Both checks come before the list is used, so a partial read neither drops rests nor changes
  // what the last limit warning told.
  if (auto st = rows->Err(); !st.ok()) return st.error();
  if (auto st = rows->CloseWithStatus(); !st.ok()) return st.error();

  std::vector<std::string> chosen = choose(listed);
  std::vector<std::string> beyond;
  // The list is sorted, so the cut takes the last names: with a limit of 2, a, b, c leaves a and
  // b, and c goes to `beyond`.
  if (chosen.size() > choice_.limit) {
    beyond.assign(chosen.begin() + static_cast<ptrdiff_t>(choice_.limit), chosen.end());
    chosen.resize(choice_.limit);
  }
  // Called with an empty list too, which is how a return within the limit gets told. It locks mu_
  // itself, so it must run before the lock below.
  tellBeyondLimit(beyond);
  // A database no longer chosen rests no more: should it come back, it is tried at once.
  std::lock_guard lock(mu_);
  std::erase_if(refused_, [&](const auto& entry) {
    return !std::binary_search(chosen.begin(), chosen.end(), entry.first);
  });
  return chosen;
}

std::vector<std::string> Databases::choose(const std::map<std::string, bool>& listed) const {
  std::vector<std::string> out;
  auto consider = [&](const std::string& name, bool connectable) {
    if (name == connected_) return;
    if (!connectable) {
      LOG_DEBUG("Skipping database {}: the role may not connect to it", name);
      return;
    }
    if (choice_.excluded && choice_.excluded(name)) {
      LOG_DEBUG("Skipping database {}: excluded by per_database_exclude", name);
      return;
    }
    out.push_back(name);
  };
  if (choice_.mode == DatabaseChoice::Mode::kAll) {
    for (const auto& [name, connectable] : listed) consider(name, connectable);
  } else {
    for (const std::string& name : choice_.names) {
      auto it = listed.find(name);
      if (it == listed.end()) {
        if (name != connected_) LOG_DEBUG("Skipping database {}: it does not exist", name);
        continue;
      }
      consider(name, it->second);
    }
  }
  // Byte order, whatever the server's collation, so that the order is the same everywhere.
  std::sort(out.begin(), out.end());
  // unique drops only neighbours, so it needs the sort; Choose's binary search relies on that
  // order too.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void Databases::tellBeyondLimit(const std::vector<std::string>& beyond) {
  std::lock_guard lock(mu_);
  const std::string first = beyond.empty() ? std::string() : beyond.front();
  // The fields start at 0 and empty, so a first scrape within the limit logs nothing.
  if (beyond.size() == beyond_count_ && first == beyond_first_) return;
  if (beyond.empty()) {
    LOG_WARN("Every chosen database is read again: within the per_database_limit of {}",
             choice_.limit);
  } else {
    LOG_WARN("Skipping {} databases beyond the per_database_limit of {}, from {} on in name order",
             beyond.size(), choice_.limit, first);
  }
  beyond_count_ = beyond.size();
  beyond_first_ = first;
}

bool Databases::Resting(const std::string& name, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = refused_.find(name);
  if (it == refused_.end()) return false;
  // At exactly kRefusedLoginRest the rest is over and the entry goes.
  if (now - it->second < kRefusedLoginRest) return true;
  refused_.erase(it);
  return false;
}

void Databases::NoteRefused(const std::string& name, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // A repeated refusal overwrites the time, so the rest starts anew.
  refused_[name] = now;
}

}  // namespace metrics
