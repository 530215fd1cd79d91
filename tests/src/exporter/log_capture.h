// Captures the process logger's lines (key=value form without time, level debug) for a test.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "logger/logger.h"
#include "logger/logger_testing.h"

namespace logtest {

class LogCapture {
 public:
  LogCapture() : err_(std::tmpfile()), out_(std::tmpfile()) {
    logger::testing::Reset(err_, out_, false, std::chrono::system_clock::now());
    logger::InitDefaultLog();
    logger::Init(nullptr, "debug");
  }
  ~LogCapture() {
    logger::testing::Reset(stderr, stdout, std::nullopt, std::chrono::system_clock::now());
    std::fclose(err_);
    std::fclose(out_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string Text() const {
    std::fflush(err_);
    std::string s;
    std::rewind(err_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err_)) > 0) s.append(buf, n);
    std::fseek(err_, 0, SEEK_END);
    return s;
  }

 private:
  std::FILE* err_;
  std::FILE* out_;
};

}  // namespace logtest
