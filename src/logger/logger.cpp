// Temporary stand-in until the staged logger lands: level info, plain lines on stderr.
#include "logger/logger.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace logger {
namespace {
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
std::mutex g_mu;
}  // namespace

bool Enabled(Level level) {
  return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

void Write(Level level, const char*, int, std::string_view message) {
  std::lock_guard lock(g_mu);
  std::fprintf(stderr, "level=%d msg=%.*s\n", static_cast<int>(level),
               static_cast<int>(message.size()), message.data());
}
}  // namespace logger

namespace logger {
void InitDefaultLog() {}
void Init(std::unique_ptr<FileRotator>, std::string_view) {}
void WriteOutput(std::string_view text, const char* file, int line) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  Write(Level::kInfo, file, line, text);
}
}  // namespace logger
