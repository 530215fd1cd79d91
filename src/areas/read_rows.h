// Reading the rows of a statement that an area keeps even when the stream breaks off: every
// readable row is kept, an unreadable one is logged and skipped, and a stream that ends in an
// error keeps the rows read so far but still fails the step.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "logger/logger.h"
#include "velmora/db.h"

namespace areas {

// The debug lines of the three failures, each followed by ": " and the error's text.
struct RowsFailed {
  const char* query;   // the statement could not be run
  const char* scan;    // a row could not be read
  const char* stream;  // the rows ended in an error
};

// Runs `sql` (with `args` for its parameters) and hands each row to `scan(rows)`, which reads it
// (a Status) and keeps it when read.
template <class Scan>
base::Status ReadRows(velmora::DB& db, std::string_view sql, const RowsFailed& failed, Scan&& scan,
                      const std::vector<std::string>& args = {}) {
  auto rows = db.Query(sql, args);
  if (!rows.ok()) {
    LOG_DEBUG("{}: {}", failed.query, rows.error().message);
    return std::move(rows).error();
  }
  while (rows->Next()) {
    if (auto st = scan(*rows); !st.ok()) LOG_DEBUG("{}: {}", failed.scan, st.error().message);
  }
  base::Status st = rows->Err();
  if (auto closed = rows->CloseWithStatus(); st.ok()) st = std::move(closed);
  if (!st.ok()) LOG_DEBUG("{}: {}", failed.stream, st.error().message);
  return st;
}

}  // namespace areas
