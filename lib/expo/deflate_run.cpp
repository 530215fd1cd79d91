#include "expo/deflate_run.h"

#include "expo/raw_deflate.h"

namespace expo {
namespace {

// Output room added at a time: a run of text compresses some thirtyfold.
constexpr size_t kRoom = 16 << 10;

}  // namespace

struct RunDeflater::State {
  z_stream zs{};
  bool ok = false;
  bool failed = false;
  DeflatedRun run;

  State() { ok = InitRawDeflate(zs); }
  ~State() {
    if (ok) deflateEnd(&zs);
  }

  // Compresses what is in `zs`; a sync flush ends on a byte boundary with all input out.
  bool Deflate(std::string_view in, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      const size_t at = run.bytes.size();
      run.bytes.resize(at + kRoom);
      zs.next_out = reinterpret_cast<Bytef*>(run.bytes.data() + at);
      zs.avail_out = static_cast<uInt>(kRoom);
      const int rc = deflate(&zs, flush);
      run.bytes.resize(at + kRoom - zs.avail_out);
      // No progress is possible only once everything is out.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      if (zs.avail_in == 0 && zs.avail_out != 0) return true;
    }
  }
};

RunDeflater::RunDeflater() : state_(std::make_unique<State>()) {}
RunDeflater::~RunDeflater() = default;

bool RunDeflater::ok() const {
  return state_->ok;
}

bool RunDeflater::Write(std::string_view in) {
  State& s = *state_;
  if (!s.ok || s.failed) return false;
  if (in.empty()) return true;
  s.run.crc = Crc32(s.run.crc, in);
  s.run.size += in.size();
  s.failed = !s.Deflate(in, Z_NO_FLUSH);
  return !s.failed;
}

bool RunDeflater::End(DeflatedRun& out) {
  State& s = *state_;
  if (!s.ok) return false;
  const bool done = !s.failed && s.Deflate({}, Z_SYNC_FLUSH);
  if (done) out = std::move(s.run);
  s.run = DeflatedRun{};
  s.failed = deflateReset(&s.zs) != Z_OK;
  return done;
}

}  // namespace expo
