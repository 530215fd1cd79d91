// Which server an area's statements go to. Stock PostgreSQL moved counters between views from
// one major version to the next and lists background processes in pg_stat_activity; Velmora and
// its forks keep the statements written for them. Learnt per scrape from the connection the
// statements then run on, so that a server upgraded under a running exporter, or a host list of
// mixed servers, is read as it is now.
#pragma once

#include <cstdint>
#include <string_view>

#include "velmora/db.h"

namespace areas {

// The stock majors whose views the areas know.
inline constexpr int kFirstStockMajor = 13;
inline constexpr int kLastStockMajor = 18;

struct ServerVersion {
  int64_t num = 0;  // server_version_num of stock PostgreSQL 13 to 18; 0 for any other server

  bool stock() const { return num != 0; }
  int major() const { return static_cast<int>(num / 10000); }
  bool AtLeast(int major_version) const { return stock() && major() >= major_version; }
};

// Which rows of pg_stat_activity the counts of connections count. Stock PostgreSQL lists its own
// processes there too (state NULL): only its client sessions are connections.
enum class Counted { kEveryRow, kClientSessions };
inline constexpr std::string_view kClientSessionsOnly = "backend_type = 'client backend'";
inline Counted CountedOn(const ServerVersion& v) {
  return v.stock() ? Counted::kClientSessions : Counted::kEveryRow;
}

// The major version that a server_version text begins with ("17.2 (Debian 17.2-1)" 17,
// "18beta1" 18); 0 when it does not begin with a digit.
int MajorOf(std::string_view server_version);

// Stock PostgreSQL 13 to 18: version() begins "PostgreSQL " and server_version_num lies in
// [130000, 190000).
ServerVersion Classify(std::string_view version_text, int64_t version_num);

// The server behind the next statements of `db`. What it sent at log-in costs no statement and
// settles most servers; only one whose server_version names a stock major is asked version() and
// server_version_num, since forks send such numbers too. Any failure reads as not stock: the
// statements written for Velmora then run and meet the failure themselves.
ServerVersion ReadServerVersion(velmora::DB& db);

}  // namespace areas
