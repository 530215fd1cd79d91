// The full statement, else a probe and the columns one by one: how the areas over a statistics
// view that older or stripped-down servers may lack (or lack columns of) read it. What a column
// costs on the fallback path is set by its table row (areas/table.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/table.h"
#include "logger/logger.h"
#include "velmora/db.h"

namespace areas {

// "SELECT COALESCE(<column>, 0) FROM <view><where>". `column` comes only from an area's fixed
// table, never from outside input; values the statement selects by travel as bound parameters.
std::string FieldQuery(std::string_view view, std::string_view column, std::string_view where);

namespace detail {
template <class R, class T>
void zero(R& r, T R::*m) {
  r.*m = T{};
}
template <class R>
void zero(R&, const Source<R>&) {}
}  // namespace detail

// Reads one column alone into its member of `r`; on failure the member is set to 0 and the
// error returned.
template <class R>
velmora::Status ReadAlone(velmora::DB& db, std::string_view sql,
                          const std::vector<std::string>& args, const Row<R>& c, R& r) {
  struct Visit {
    R& r;
    velmora::ScanDest operator()(int64_t R::*m) const { return &(r.*m); }
    velmora::ScanDest operator()(double R::*m) const { return &(r.*m); }
    velmora::ScanDest operator()(std::string R::*m) const { return &(r.*m); }
    velmora::ScanDest operator()(std::optional<Instant> R::*) const {
      return static_cast<double*>(nullptr);  // never read alone
    }
    velmora::ScanDest operator()(const Source<R>&) const { return static_cast<double*>(nullptr); }
  };
  auto st = db.QueryRowInto(sql, args, {std::visit(Visit{r}, c.value)});
  if (!st.ok()) std::visit([&](const auto& m) { detail::zero(r, m); }, c.value);
  return st;
}

// Reads the table's columns that are read alone, group by group (see Fallback); each failure
// goes to `failed(column, error)` and the next column is read all the same, but for a failure
// for want of a connection: it sets `cut`, and no column is asked for while `cut` is set (the
// ones left keep their values). Returns how many columns were asked for.
template <class R, class Failed>
int ReadAloneColumns(velmora::DB& db, Table<R> table, std::string_view view, std::string_view where,
                     const std::vector<std::string>& args, R& r, bool& cut, Failed&& failed) {
  int asked = 0;
  for (Fallback group : {Fallback::kAlone, Fallback::kAloneNext, Fallback::kAloneLast}) {
    for (const Row<R>& c : table) {
      if (c.fallback != group || cut) continue;
      ++asked;
      if (auto st = ReadAlone(db, FieldQuery(view, c.column, where), args, c, r); !st.ok()) {
        failed(c, st.error());
        cut = db.IsConnectionFailure(st.error());
      }
    }
  }
  return asked;
}

// Whether the probe `exists` counts the view; when not (or when it fails on the server), logs
// that the collection stays empty. A probe that fails for want of a connection says nothing of
// the view: its failure is returned, unlogged.
base::Result<bool> ViewExists(velmora::DB& db, std::string_view view, std::string_view exists);

// The rows of a view that may be missing, read through `table`: the probe, then `sql`; each
// readable row goes to `on_row(scan, record)` (the scan for its timestamps). A missing view or
// a statement that fails reads nothing and returns false; a row that cannot be read is logged with
// `scan_failed` and skipped; a stream that breaks off part-way keeps the rows read so far.
template <class R, class OnRow>
bool ReadViewRows(velmora::DB& db, Table<R> table, std::string_view view, std::string_view exists,
                  std::string_view sql, const char* scan_failed, OnRow&& on_row) {
  auto present = ViewExists(db, view, exists);
  if (!present.ok()) {
    // What the statement would have met, without taking the view for absent.
    LOG_DEBUG("Failed to execute {} query: {}", view, present.error().message);
    return false;
  }
  if (!*present) return false;
  LOG_DEBUG("Executing {} query", view);
  auto rows = db.Query(sql);
  if (!rows.ok()) {
    LOG_DEBUG("Failed to execute {} query: {}", view, rows.error().message);
    return false;
  }
  R r{};
  RowScan<R> scan(table, r);
  while (rows->Next()) {
    r = R{};
    if (auto st = rows->ScanInto(scan.dests()); !st.ok()) {
      LOG_DEBUG("{}: {}", scan_failed, st.error().message);
      continue;
    }
    on_row(scan, r);
  }
  rows->Close();
  return true;
}

// A view of many rows read into a collection `C` of records `R`: its statements, the texts of
// its log lines and what differs between the areas that read one.
template <class R, class C>
struct FallbackScan {
  Table<R> table;
  const char* view;  // named in the log lines and the per-column statement
  const char* rows;  // what a row is, in the counts of the log lines ("databases")
  std::string_view full;
  std::string_view exists;  // the view's existence probe: a count
  std::string_view basic;   // the kBasic columns, in table order
  std::string_view where;   // selects one row in the per-column statement
  const char* scan_failed;  // a row of the full statement could not be read
  const char* basic_scan_failed;
  std::vector<std::string> (*where_args)(const R&);
  void (*field_failed)(const R&, const char* column, const base::Error&);
  void (*time_failed)(const R&, const char* column, const base::Error&);
  void (*read)(const R&);  // a full row read, before it is stored; may be null
  void (*store)(C&, R&&);
};

// Runs the full statement into `c`; the error only when the statement cannot be executed. A
// stream that breaks off part-way keeps the rows read so far.
template <class R, class C>
velmora::Status ScanFull(const FallbackScan<R, C>& s, velmora::DB& db, C& c) {
  LOG_DEBUG("Attempting full {} query", s.view);
  auto rows = db.Query(s.full);
  if (!rows.ok()) {
    LOG_DEBUG("Full query execution failed: {}", rows.error().message);
    return rows.error();
  }
  int count = 0;
  R r{};
  RowScan<R> scan(s.table, r);
  while (rows->Next()) {
    r = R{};
    if (auto st = rows->ScanInto(scan.dests()); !st.ok()) {
      LOG_DEBUG("{}: {}", s.scan_failed, st.error().message);
      continue;
    }
    scan.Finish([&](const Row<R>& col, const base::Error& e) { s.time_failed(r, col.column, e); });
    if (s.read) s.read(r);
    s.store(c, std::move(r));
    ++count;
  }
  LOG_DEBUG("Full query processed {} {} successfully", count, s.rows);
  rows->Close();
  return {};
}

// The fallback into `c`: the probe, the basic statement, then per row each remaining column
// alone, so that a column the server lacks costs only that column. Timestamps stay unset. Once a
// statement fails for want of a connection no further one is tried.
template <class R, class C>
C ScanCompatible(const FallbackScan<R, C>& s, velmora::DB& db, C c) {
  LOG_DEBUG("Attempting compatible {} query", s.view);
  auto present = ViewExists(db, s.view, s.exists);
  if (!present.ok()) {
    LOG_DEBUG("Compatible query execution failed: {}", present.error().message);
    return c;
  }
  if (!*present) return c;
  auto rows = db.Query(s.basic);
  if (!rows.ok()) {
    LOG_DEBUG("Compatible query execution failed: {}", rows.error().message);
    return c;
  }
  // The rows are read whole before the columns read alone: those statements then need no second
  // connection, which a handle pinned to one connection (or a cap of one) could not give.
  std::vector<R> read;
  while (rows->Next()) {
    R r{};
    RowScan<R> scan(s.table, r, [](const Row<R>& col) { return col.fallback == Fallback::kBasic; });
    if (auto st = rows->ScanInto(scan.dests()); !st.ok()) {
      LOG_DEBUG("{}: {}", s.basic_scan_failed, st.error().message);
      continue;
    }
    read.push_back(std::move(r));
  }
  rows->Close();
  bool cut = false;
  for (R& r : read) {
    ReadAloneColumns(
        db, s.table, s.view, s.where, s.where_args(r), r, cut,
        [&](const Row<R>& col, const base::Error& e) { s.field_failed(r, col.column, e); });
    s.store(c, std::move(r));
  }
  LOG_DEBUG("Compatible query processed {} {} successfully", read.size(), s.rows);
  return c;
}

// The full statement, else the fallback, into `c` (empty); every path ends with a collection.
// `full_done` sees the collection when the full statement ran. A full statement that failed for
// want of a connection says nothing of the view: the collection stays empty, as for a missing
// view, and the fallback, which would fail the same way, is not tried.
template <class R, class C, class Done>
C ScanWithFallback(const FallbackScan<R, C>& s, velmora::DB& db, C c, Done&& full_done) {
  if (auto st = ScanFull(s, db, c); !st.ok()) {
    if (db.IsConnectionFailure(st.error())) return c;
    LOG_DEBUG("Full query failed, trying compatible query: {}", st.error().message);
    return ScanCompatible(s, db, std::move(c));
  }
  full_done(c);
  return c;
}

}  // namespace areas
