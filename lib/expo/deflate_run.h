// Stretches of a deflate stream compressed apart from it, on another thread or ahead of time, and
// spliced into a gzip member whole (GzipStream::WriteRun).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace expo {

// Raw deflate blocks that refer to nothing before them and end on a byte boundary without ending
// the stream, with what a gzip trailer counts of the input they hold.
struct DeflatedRun {
  std::string bytes;
  uint32_t crc = 0;   // CRC-32 of the input
  uint64_t size = 0;  // of the input
};

// Compresses one run at a time at the default level.
class RunDeflater {
 public:
  RunDeflater();
  ~RunDeflater();
  RunDeflater(const RunDeflater&) = delete;
  RunDeflater& operator=(const RunDeflater&) = delete;
  // False when the compressor could not be set up.
  bool ok() const;
  // Adds `in` to the run; false when compression failed.
  bool Write(std::string_view in);
  // Ends the run and hands it over, the deflater ready for the next; false when compression
  // failed.
  bool End(DeflatedRun& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace expo
