/*
 * Lets overlapping scrapes share one run of the registry and builds each scrape's reply from the
 * shared result. The first caller of SharedGatherer::Gather runs the collectors with mu_ released,
 * while later ones wait on that run. StreamReply then settles format and compression and returns
 * two closures, one encoding piece by piece, the other fetching a shared body from
 * Gathering::Whole. Both closures own the Gathering, which keeps the samples alive until the reply
 * is done.
 */
#include "expo/shared_gather.h"

#include <optional>

#include "expo/negotiate.h"
#include "expo/stream_encode.h"

namespace expo {

std::shared_ptr<const std::string> Gathering::Whole(
    Format format, bool gzip, const std::shared_ptr<base::MemoryBudget>& budget,
    const base::Deadline& deadline, bool& no_room) const {
  no_room = false;
  std::lock_guard lock(whole_mu_);
  auto& slot = whole_[{format, gzip}];
  // The slot is a weak pointer: the body lives only as long as some reply holds it, and is made
  // anew after that.
  if (auto body = slot.lock()) return body;
  if (!gathered_.ok()) return nullptr;
  // Plain bodies get even numbers and gzipped ones odd: a format of value 1, gzipped, is kind 3.
  const size_t kind = static_cast<size_t>(format) * 2 + (gzip ? 1 : 0);
  static_assert(static_cast<size_t>(Format::kProtoCompact) * 2 + 1 < base::MemoryBudget::kKinds);
  // About the size of the latest such reply, made in one buffer: grown by doubling, and then
  // trimmed, a body held up to three times its size at once.
  const size_t expected = budget->LastSize(kind);
  // A sixteenth is added for growth: a last size of 1,600,000 bytes reserves 1,700,000.
  const size_t reserved = expected + expected / 16;
  // From here until Hold takes the reservation over, each failing return must release it, or the
  // budget would stay short by that much.
  if (!budget->Reserve(reserved, deadline)) {
    no_room = true;
    return nullptr;
  }
  std::string body;
  body.reserve(reserved);
  std::optional<GzipStream> compressor;
  if (gzip) compressor.emplace();
  if (compressor && !compressor->ok()) {
    budget->Release(reserved);
    return nullptr;
  }
  const bool whole = EncodeStreamed(*gathered_, format, compressor ? &*compressor : nullptr,
                                    [&](std::string& piece) {
                                      body.append(piece);
                                      // EncodeStreamed keeps using the same string and does not
                                      // empty it after a write, so without this the next call
                                      // would bring the same bytes again.
                                      piece.clear();
                                      return true;
                                    });
  if (!whole) {
    budget->Release(reserved);
    return nullptr;
  }
  // Doubling leaves up to half of it unused, for as long as the slowest client takes.
  if (body.capacity() > body.size() + body.size() / 4) body.shrink_to_fit();
  budget->NoteSize(body.size(), kind);
  auto shared = budget->Hold(std::move(body), reserved);
  slot = shared;
  return shared;
}

StreamedReply StreamReply(std::shared_ptr<const Gathering> gathering, std::string_view accept,
                          std::string_view accept_encoding, base::Deadline deadline) {
  StreamedReply r;
  // Past this check the result holds families, which is why the stream closure can dereference
  // gathered() without a test.
  if (!gathering->gathered().ok()) {
    auto whole = ErrorReply(gathering->gathered().error().message);
    r.status = whole.status;
    r.headers = std::move(whole.headers);
    r.body = std::move(whole.body);
    return r;
  }
  const auto neg = NegotiateFormat(accept);
  r.headers.emplace_back("Content-Type", neg.content_type);
  std::shared_ptr<GzipStream> gzip;
  if (NegotiateEncoding(accept_encoding) == Encoding::kGzip) {
    // Should the compressor not start, the plain body is still a correct reply.
    gzip = std::make_shared<GzipStream>();
    if (gzip->ok()) {
      r.headers.emplace_back("Content-Encoding", "gzip");
    } else {
      gzip.reset();
    }
  }
  // Must come before the stream closure, which moves gathering and gzip away. The flag tells
  // whether the compressor started, so the whole body agrees with the Content-Encoding header
  // already set.
  r.whole = [gathering, format = neg.format, gzip = gzip != nullptr, deadline](
                const std::shared_ptr<base::MemoryBudget>& budget, bool& no_room) {
    return gathering->Whole(format, gzip, budget, deadline, no_room);
  };
  r.stream = [gathering = std::move(gathering), format = neg.format,
              gzip = std::move(gzip)](const PieceWriter& write) {
    return EncodeStreamed(*gathering->gathered(), format, gzip.get(), write);
  };
  return r;
}

// What the scrape running a gathering shares with those that join it; done and gathering are set
// and read under the gatherer's mu_.
struct SharedGatherer::Run {
  base::Deadline deadline;
  std::condition_variable done_cv;
  bool done = false;
  std::shared_ptr<const Gathering> gathering;
};

SharedGatherer::SharedGatherer(std::shared_ptr<const Registry> registry,
                               std::chrono::nanoseconds grace)
    : registry_(std::move(registry)), grace_(grace) {}

Ahead AheadFor(std::string_view accept, std::string_view accept_encoding) {
  // Only gzipped text has a use for work done ahead: EncodeStreamed takes already compressed
  // families on that path alone.
  const bool gzip_text = NegotiateFormat(accept).format == Format::kText &&
                         NegotiateEncoding(accept_encoding) == Encoding::kGzip;
  return gzip_text ? Ahead::kGzipText : Ahead::kNothing;
}

SharedGatherer::Result SharedGatherer::Gather(const base::Deadline& deadline, Ahead ahead) {
  std::unique_lock lock(mu_);
  // The copied pointer keeps the Run and its condition variable alive after the starter has reset
  // running_.
  if (auto run = running_) {
    run->deadline.ShortenTo(deadline.When());
    // With a deadline at 10 s and a grace of 2 s, the wait ends at 12 s at the latest.
    const auto give_up =
        deadline.IsSet() ? base::Deadline::At(deadline.When() + grace_) : base::Deadline();
    if (!give_up.Wait(run->done_cv, lock, [&] { return run->done; })) {
      return {std::make_shared<const Gathering>(base::Error(kGatheringTooLate)), true};
    }
    return {run->gathering, true};
  }
  // The run's deadline is its own, so that joining scrapes shorten it without touching ours.
  auto run = std::make_shared<Run>();
  run->deadline = base::Deadline::At(deadline.When());
  running_ = run;
  lock.unlock();

  auto gathering = std::make_shared<const Gathering>(
      registry_->Gather(run->deadline, nullptr, ahead), registry_);

  lock.lock();
  // Storing the result, setting done and clearing running_ under one lock means a scrape either
  // joins this run or starts a fresh one; it never finds a finished run to join.
  run->gathering = gathering;
  run->done = true;
  running_.reset();
  lock.unlock();
  run->done_cv.notify_all();
  return {std::move(gathering), false};
}

}  // namespace expo
