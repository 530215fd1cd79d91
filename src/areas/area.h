// What every statistics area is built from and what it offers the per-instance exporter.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "expo/metric.h"
#include "velmora/db.h"

namespace metrics {

// The shared handle, the instance name and its uri label.
struct AreaContext {
  std::shared_ptr<velmora::DB> db;
  std::string instance;
  std::string uri;
};

// One statistics area, read-only after construction, so that scrapes may run it concurrently.
class Area {
 public:
  explicit Area(const AreaContext& ctx) : db(ctx.db), instance(ctx.instance), uri(ctx.uri) {}
  virtual ~Area() = default;
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  // One scrape over `run`, the scrape's own handle: runs the area's SQL and sends its samples.
  // Failures are logged at debug and never escape; false when the area could not deliver.
  virtual bool Collect(expo::SampleSink& sink, velmora::DB& run) const = 0;
  // The same over the shared handle.
  void Collect(expo::SampleSink& sink) const { (void)Collect(sink, *db); }

 protected:
  std::shared_ptr<velmora::DB> db;
  std::string instance;  // the first label value of every sample
  std::string uri;       // the second
};

// An area that reads many rows, in two steps: its statements, then the sending of the samples
// they gave, which a scrape may hold back until the next area's first statement is on the
// server, so that the two overlap.
class SplitArea : public Area {
 public:
  using Area::Area;

  struct Reading {
    bool delivered = false;                       // what Collect returns
    std::function<void(expo::SampleSink&)> send;  // empty when there is nothing to send
  };
  // The area's statements over `run`, and what sends their samples, once.
  virtual Reading Read(velmora::DB& run) const = 0;

  using Area::Collect;
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const final {
    Reading r = Read(run);
    if (r.send) r.send(sink);
    return r.delivered;
  }
};

}  // namespace metrics
