// Checks shared by the tests of operations that end at a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "base/deadline.h"
#include "base/result.h"
#include "velmora/errors.h"

namespace vtest {

using Clock = std::chrono::steady_clock;

// Generous: the machines that run these are shared and noisy.
inline constexpr auto kBound = std::chrono::seconds(3);

inline void ExpectDeadline(const base::Status& st) {
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "context deadline exceeded");
  EXPECT_TRUE(base::IsDeadlineExceeded(st.error()));
  EXPECT_FALSE(velmora::IsBadConn(st.error())) << "a deadline must not be retried";
}

inline Clock::duration Since(Clock::time_point t0) {
  return Clock::now() - t0;
}

}  // namespace vtest
