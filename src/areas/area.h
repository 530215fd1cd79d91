// What every statistics area offers the per-instance exporter, and what its declaration holds
// beyond its families: its `area` label, its two log lines and how and how often it runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "expo/metric.h"
#include "velmora/db.h"

namespace areas {

// The shared handle, the instance name and its uri label; and, when the exporter reads every
// database of the instance, the database whose statistics the area reads.
struct AreaContext {
  std::shared_ptr<velmora::DB> db;
  std::string instance;
  std::string uri;
  // Set: the families of a database's own statistics carry a `database` label after `uri`.
  std::optional<std::string> database{};
};

// Where an area's statements run.
enum class Scope : uint8_t {
  kInstance,      // once per scrape, on the connected database
  kEachDatabase,  // the same, and then on each other database read, with every family labelled
};

struct Settings {
  const char* area;  // the `area` label of the scrape-health families
  fmt::format_string<> start_line;
  fmt::format_string<std::string> end_line;  // with the area's time
  Scope scope = Scope::kInstance;
  // A result younger than this is sent again instead of running the statements; 0: every scrape.
  std::chrono::nanoseconds min_interval{0};
  // The area's statements end by this long after it starts, within the scrape's deadline; 0: the
  // scrape's deadline alone.
  std::chrono::nanoseconds timeout{0};
  // More samples than this and the area sends none and counts as failed; 0: no cap.
  size_t max_series = 0;
};

// One statistics area, read-only after construction, so that scrapes may run it concurrently.
class Area {
 public:
  explicit Area(const AreaContext& ctx)
      : db(ctx.db),
        instance(ctx.instance),
        uri(ctx.uri),
        database(ctx.database.value_or("")),
        per_database(ctx.database.has_value()) {}
  virtual ~Area() = default;
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  struct Reading {
    bool delivered = false;   // false: the area could not deliver (its health is 0)
    bool unanswered = false;  // the instance did not answer: what areas keep is stale
    std::function<void(expo::SampleSink&)> send;  // empty when there is nothing to send
    bool off = false;  // switched off on this server: no health samples either
    std::optional<size_t> dropped_rows;  // rows left out, for an area that counts them
  };

  virtual const Settings& settings() const = 0;
  // The area's statements over `run`, the scrape's own handle for this area, and what sends
  // their samples, once. Failures are logged at debug and never escape.
  virtual Reading Read(velmora::DB& run) const = 0;
  // Whether the sending may wait until the next area's first statement is on the server, so that
  // the two overlap; otherwise it goes at once.
  virtual bool SendsLater() const = 0;
  // Forgets a kept result, so that the next scrape runs the statements.
  virtual void DropKept() const = 0;
  // The same area over the statistics of `name`, another database of the instance, sharing
  // this one's descriptors; only for an area built with a database.
  virtual std::unique_ptr<const Area> ForDatabase(const std::string& name) const = 0;
  // Whether some of its families carry the `database` label.
  virtual bool CarriesDatabase() const = 0;
  const std::string& database_name() const { return database; }

  // One scrape's reading and sending over `run`; false when the area could not deliver.
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const {
    Reading r = Read(run);
    if (r.send) r.send(sink);
    return r.delivered;
  }
  // The same over the shared handle.
  void Collect(expo::SampleSink& sink) const { (void)Collect(sink, *db); }

 protected:
  std::shared_ptr<velmora::DB> db;
  std::string instance;  // the first label value of every sample
  std::string uri;       // the second
  std::string database;  // the `database` label's value, where a family carries it
  bool per_database;     // built with a database
};

// A statement of an area whose SELECT list its table's rows give, in order.
struct Statement {
  const char* form;  // which of the area's statements: "full", "basic", "PostgreSQL 17", ...
  std::string_view sql;
  bool basic = false;  // the rows read by the fallback's first statement only; else every row
};

// An area as the exporter's list holds it: its settings, how it is built, and what its
// declaration says of its families and statements, for the checks.
class Declared {
 public:
  virtual ~Declared() = default;
  virtual const Settings& settings() const = 0;
  virtual std::unique_ptr<const Area> New(const AreaContext& ctx) const = 0;
  // Every family the area can send, in table order.
  virtual std::vector<expo::DescPtr> Describe() const = 0;
  // Each statement with the columns the table's rows expect of it, in order.
  struct Columns {
    Statement statement;
    std::vector<std::string> columns;
  };
  virtual std::vector<Columns> StatementColumns() const = 0;
  // Whether rows are read into a record by position, through a table of columns.
  virtual bool ReadsByPosition() const = 0;
  // One column of the row records' table: what the statements name it, its family and what its
  // member holds.
  struct Column {
    enum class Kind : uint8_t { kInteger, kFloat, kText, kTime };
    std::string name;
    std::string family;  // empty: read, never sent
    Kind kind = Kind::kInteger;
  };
  // The row records' columns, in table order.
  virtual std::vector<Column> Rows() const = 0;
};

}  // namespace areas
