// The one flow of an area's reading, whatever declares the area: a result kept for its
// min_interval and sent again, dropped when the instance stops answering; a series cap with one
// warning per change of state; the record's storage recycled from one scrape to the next; the
// area's own line told once its samples are sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "areas/area.h"
#include "logger/logger.h"

namespace areas {

// What an area's statements gave.
struct Outcome {
  enum class Send : uint8_t {
    kAll,         // every family of the record
    kUnanswered,  // the instance did not answer: only the rows marked Unanswered::kSend
    kNothing,
  };
  bool delivered = true;
  Send send = Send::kAll;
  bool off = false;  // the area does not apply to this server (sends nothing, not even health)
};

namespace detail {

// Clears a record for its next scrape, keeping the storage worth keeping.
template <class S>
void Recycle(S& s) {
  if constexpr (requires { s.Clear(); }) {
    s.Clear();
  } else {
    s = S{};
  }
}

}  // namespace detail

// An area whose statements fill a record S. What it reads, counts and sends is its own.
template <class S>
class Flow : public Area {
 public:
  using Area::Area;

  void DropKept() const override {
    std::lock_guard lock(mu_);
    kept_.reset();
  }

  Reading Read(velmora::DB& run) const override {
    if (auto kept = fresh(); kept) return ready(std::move(kept), Outcome{});
    std::shared_ptr<S> s = take();
    const Outcome o = ReadInto(run, *s);
    const bool kept = settings().min_interval.count() <= 0 || keep(run, o, s);
    if (o.send == Outcome::Send::kNothing || !kept) {
      // A failed refresh sends nothing: what the area last read would pass for current.
      Reading r;
      r.delivered = o.delivered && kept;
      r.unanswered = o.send == Outcome::Send::kUnanswered;
      r.off = o.off;
      give(std::move(s));
      return r;
    }
    return ready(std::move(s), o);
  }

 protected:
  // Runs the statements into `s` (empty, or cleared storage of an earlier scrape).
  virtual Outcome ReadInto(velmora::DB& run, S& s) const = 0;
  // How many samples `s` sends when answered.
  virtual size_t Count(const S& s) const = 0;
  // Sends them (only those sent unanswered when not `answered`); returns how many.
  virtual size_t Send(expo::SampleSink& sink, const S& s, bool answered) const = 0;
  // The area's own line once its samples are sent (or, when they go later, are ready).
  virtual void Told(const S&, size_t) const {}
  // Whether the area has such a line: without one the samples are not counted for it.
  virtual bool Tells() const { return false; }
  // How many rows `s` left out, for an area that counts them.
  virtual std::optional<size_t> Dropped(const S&) const { return std::nullopt; }

 private:
  // The kept result while it is younger than min_interval.
  std::shared_ptr<S> fresh() const {
    if (settings().min_interval.count() <= 0) return nullptr;
    std::lock_guard lock(mu_);
    if (kept_ && std::chrono::steady_clock::now() - kept_at_ < settings().min_interval)
      return kept_;
    return nullptr;
  }

  // Keeps a whole result for min_interval in place of the one before; false when it is not whole.
  bool keep(velmora::DB& run, const Outcome& o, const std::shared_ptr<S>& s) const {
    const auto outcome = run.outcome();
    const bool whole = o.delivered && o.send == Outcome::Send::kAll && !outcome.deadline_exceeded &&
                       !outcome.stream_broken && !outcome.connection_failed;
    std::lock_guard lock(mu_);
    kept_ = whole ? s : nullptr;
    kept_at_ = std::chrono::steady_clock::now();
    return whole;
  }

  std::shared_ptr<S> take() const {
    std::lock_guard lock(mu_);
    if (storage_) return std::exchange(storage_, nullptr);
    return std::make_shared<S>();
  }
  // Back for the next scrape, unless a kept result or a concurrent scrape still holds it.
  void give(std::shared_ptr<S> s) const {
    if (s.use_count() != 1) return;
    detail::Recycle(*s);
    std::lock_guard lock(mu_);
    storage_ = std::move(s);
  }

  // What sends `s` as `o` says; the area's line goes after the sending, or now when the sending
  // waits.
  Reading ready(std::shared_ptr<S> s, const Outcome& o) const {
    const bool answered = o.send == Outcome::Send::kAll;
    Reading r;
    r.delivered = o.delivered;
    r.unanswered = !answered;
    r.dropped_rows = Dropped(*s);
    std::optional<size_t> n;
    if (settings().max_series > 0 && !within(n.emplace(Count(*s)))) {
      r.delivered = false;
      give(std::move(s));
      return r;
    }
    const bool told_now = SendsLater() && answered;
    if (told_now && Tells()) Told(*s, n ? *n : Count(*s));
    r.send = [this, s = std::move(s), answered, told_now](expo::SampleSink& sink) mutable {
      const size_t sent = Send(sink, *s, answered);
      if (!told_now) Told(*s, sent);
      give(std::move(s));
    };
    return r;
  }

  // Whether `n` samples are within max_series; one warning when that changes.
  bool within(size_t n) const {
    const bool over = n > settings().max_series;
    std::lock_guard lock(mu_);
    if (over != over_) {
      over_ = over;
      if (over) {
        LOG_WARN("Area {} sends no samples: {} series over its max_series of {}", settings().area,
                 n, settings().max_series);
      } else {
        LOG_WARN("Area {} is within its max_series of {} again: {} series", settings().area,
                 settings().max_series, n);
      }
    }
    return !over;
  }

  mutable std::mutex mu_;
  mutable std::shared_ptr<S> storage_;  // a record's storage for the next scrape
  mutable std::shared_ptr<S> kept_;     // the result kept for min_interval
  mutable std::chrono::steady_clock::time_point kept_at_{};
  mutable bool over_ = false;
};

}  // namespace areas
