#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "expo/encode.h"
#include "expo/raw_deflate.h"

namespace expo {
namespace {

// Input compressed as one unit. Units are compressed two at a time, one on the caller's thread
// and one on a helper, and joined into one deflate stream: each unit is primed with the last
// window of input before it, so the ratio is that of a single pass.
constexpr size_t kUnit = 128 * 1024;
constexpr size_t kWindow = 32 * 1024;

// A gzip header: deflate, no name or time, from a Unix system.
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A raw deflate compressor at the default level, for one unit at a time.
class Lane {
 public:
  Lane() { ok_ = InitRawDeflate(zs_); }
  ~Lane() {
    if (ok_) deflateEnd(&zs_);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  bool ok() const { return ok_; }

  // Appends `in` compressed to `out`, primed with `window` (the input just before it); ends on a
  // byte boundary so that the next unit can follow, or ends the stream when `last`.
  bool Compress(std::string_view window, std::string_view in, bool last, std::string& out) {
    if (!ok_ || deflateReset(&zs_) != Z_OK) return false;
    if (!window.empty() && deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(window.data()),
                                                static_cast<uInt>(window.size())) != Z_OK) {
      return false;
    }
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    int rc;
    do {
      const size_t at = out.size();
      const size_t room = deflateBound(&zs_, zs_.avail_in) + 64;
      out.resize(at + room);
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      zs_.avail_out = static_cast<uInt>(room);
      rc = deflate(&zs_, flush);
      out.resize(at + room - zs_.avail_out);
    } while (rc == Z_OK && (zs_.avail_in > 0 || zs_.avail_out == 0));
    return last ? rc == Z_STREAM_END : rc == Z_OK && zs_.avail_in == 0;
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

// A unit on its way through the helper.
struct Unit {
  std::string window, input, output;
  uint32_t crc = 0;  // of `input` alone
  bool ok = false;
};

std::string_view Tail(std::string_view s) {
  return s.substr(s.size() - std::min(s.size(), kWindow));
}

}  // namespace

struct GzipStream::State {
  Lane lane;
  std::string pending;  // input not yet a whole unit
  std::string window;   // the last window of input handed on
  uint32_t crc = 0;
  uint32_t size = 0;  // of the input, modulo 2^32 as the trailer holds it
  bool started = false;
  bool failed = false;

  // The helper thread, started at the first unit it takes; at most one unit in it at a time.
  std::thread helper;
  std::mutex mu;
  std::condition_variable cv;
  Unit unit;
  bool busy = false;       // `unit` is the helper's
  bool in_flight = false;  // `unit` is to be joined before the next output
  bool stopping = false;

  ~State() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (helper.joinable()) helper.join();
  }

  void Help() {
    Lane mine;
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return busy || stopping; });
      if (!busy) return;
      lock.unlock();
      unit.output.clear();
      unit.ok = mine.Compress(unit.window, unit.input, false, unit.output);
      unit.crc = Crc32(0, unit.input);
      lock.lock();
      busy = false;
      cv.notify_all();
    }
  }

  // The helper's unit, once it is done, appended to `out`.
  bool Join(std::string& out) {
    if (!in_flight) return true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !busy; });
    in_flight = false;
    out += unit.output;
    Append(unit.crc, unit.input.size());  // its input came before the caller's
    return unit.ok;
  }

  // Adds input of `n` bytes whose own sum is `part` to what the trailer counts.
  void Append(uint32_t part, size_t n) {
    crc = static_cast<uint32_t>(crc32_combine(crc, part, static_cast<z_off_t>(n)));
    size += static_cast<uint32_t>(n);
  }

  // What every write starts with: the checks, and the header before the first output.
  base::Status Start(bool ok, std::string& out) {
    if (!ok) return base::Error("gzip: cannot initialise the compressor");
    if (failed) return base::Error("gzip: compression failed");
    if (!started) {
      out.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
      started = true;
    }
    return {};
  }

  base::Status Fail() {
    failed = true;
    return base::Error("gzip: compression failed");
  }

  // Hands on the whole unit in `pending`: to the helper when it is free and `here` is not asked,
  // else compressed here after the helper's, whose output comes first.
  bool Flush(bool last, std::string& out, bool here = false) {
    if (!in_flight && !last && !here) {
      {
        std::lock_guard lock(mu);
        unit.window.assign(window);
        window.assign(Tail(pending));
        unit.input.swap(pending);
        busy = in_flight = true;
      }
      pending.clear();
      if (!helper.joinable()) helper = std::thread([this] { Help(); });
      cv.notify_all();
      return true;
    }
    std::string mine;
    const bool ok = lane.Compress(window, pending, last, mine);
    window.assign(Tail(pending));
    const uint32_t mine_crc = Crc32(0, pending);  // while the helper may still be at work
    if (!Join(out) || !ok) return false;
    Append(mine_crc, pending.size());
    pending.clear();
    out += mine;
    return true;
  }
};

GzipStream::GzipStream() : state_(std::make_unique<State>()) {
  ok_ = state_->lane.ok();
}

GzipStream::~GzipStream() = default;

base::Status GzipStream::Write(std::string_view in, bool finish, std::string& out) {
  State& s = *state_;
  if (auto st = s.Start(ok_, out); !st.ok()) return st;
  while (!in.empty()) {
    const size_t take = std::min(in.size(), kUnit - s.pending.size());
    s.pending.append(in.substr(0, take));
    in.remove_prefix(take);
    if (s.pending.size() == kUnit && !(finish && in.empty()) && !s.Flush(false, out)) {
      return s.Fail();
    }
  }
  if (!finish) return {};
  if (!s.Flush(true, out)) return s.Fail();
  PutLe32(out, s.crc);
  PutLe32(out, s.size);
  return {};
}

base::Status GzipStream::WriteRun(const DeflatedRun& run, std::string& out) {
  State& s = *state_;
  if (auto st = s.Start(ok_, out); !st.ok()) return st;
  // The input before the run goes out first, whole; the helper's unit, if any, before that.
  if (!(s.pending.empty() ? s.Join(out) : s.Flush(false, out, true))) return s.Fail();
  out += run.bytes;
  s.Append(run.crc, run.size);
  // The run refers to nothing before it, and what follows it is primed with nothing: its input
  // is not at hand.
  s.window.clear();
  return {};
}

base::Result<std::string> Gzip(std::string_view data) {
  GzipStream gz;
  std::string out;
  if (auto st = gz.Write(data, true, out); !st.ok()) return st.error();
  return out;
}

}  // namespace expo
