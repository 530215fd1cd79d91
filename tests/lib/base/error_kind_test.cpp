// Open error kinds: each module declares its own category, and base tells the kinds apart by
// category and value without naming any of them.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "base/deadline.h"
#include "base/result.h"

namespace base {
namespace {

// Two modules as a header of each would declare them; the second one's first kind reuses the
// first one's value, and a third category even reuses a name.
inline constexpr ErrorCategory kStoreErrors("store");
inline constexpr ErrorKind kLocked(kStoreErrors, 1);
inline constexpr ErrorKind kFull(kStoreErrors, 2);
inline constexpr ErrorCategory kWireErrors("wire");
inline constexpr ErrorKind kCut(kWireErrors, 1);
inline constexpr ErrorCategory kOtherStoreErrors("store");
inline constexpr ErrorKind kOtherLocked(kOtherStoreErrors, 1);

// A kind is copied with every error, so it stays a pair of words.
static_assert(std::is_trivially_copyable_v<ErrorKind>);
static_assert(sizeof(ErrorKind) <= 2 * sizeof(void*));
static_assert(kLocked == ErrorKind(kStoreErrors, 1));
static_assert(kLocked != kCut);

TEST(ErrorKind, SameOnlyInBothCategoryAndValue) {
  struct Case {
    const char* name;
    ErrorKind a, b;
    bool same;
  } cases[] = {
      {"one kind", kLocked, kLocked, true},
      {"made again from its parts", kFull, ErrorKind(kStoreErrors, 2), true},
      {"one module, two values", kLocked, kFull, false},
      {"two modules, one value", kLocked, kCut, false},
      {"two categories of one name", kLocked, kOtherLocked, false},
      {"a module's kind and the generic one of its value", kLocked, error::kDeadlineExceeded,
       false},
      {"a module's value 0 is not the generic other", ErrorKind(kWireErrors, 0), error::kOther,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.same);
    EXPECT_EQ(c.b == c.a, c.same);
    EXPECT_EQ(Error("x", c.a).Is(c.b), c.same);
  }
  EXPECT_EQ(kLocked.category().name(), "store");
  EXPECT_EQ(&kLocked.category(), &kStoreErrors);
  EXPECT_EQ(kCut.value(), 1);
}

TEST(ErrorKind, GenericKindsAreBases) {
  EXPECT_EQ(Error("plain").kind, error::kOther);
  EXPECT_EQ(Error().kind, error::kOther);
  EXPECT_EQ(DeadlineExceeded().kind, error::kDeadlineExceeded);
  EXPECT_EQ(&error::kDeadlineExceeded.category(), &kGenericErrors);
  EXPECT_TRUE(IsDeadlineExceeded(Error::Wrap("read: x", DeadlineExceeded())));
  EXPECT_FALSE(IsDeadlineExceeded(Error("context deadline exceeded", kCut)));
}

// "b: a: locked" made the way callers wrap: each layer adds its text and keeps the one below,
// and the middle layer keeps the kind of its own module as well.
Error Layers(ErrorKind innermost, ErrorKind middle) {
  Error a = Error::Wrap("a: locked", Error("locked", innermost));
  a.kind = middle;
  return Error::Wrap("b: a: locked", a);
}

TEST(ErrorKind, WrapsLooksThroughTheCauseChainIsAtTheErrorAlone) {
  const Error e = Layers(kLocked, kCut);
  struct Case {
    const char* name;
    ErrorKind kind;
    bool is, wraps;
  } cases[] = {
      {"the outer error's own kind", error::kOther, true, true},
      {"the middle layer's kind", kCut, false, true},
      {"the innermost kind", kLocked, false, true},
      {"the same value in another category", kOtherLocked, false, false},
      {"another value in the innermost category", kFull, false, false},
      {"a generic kind nowhere on the chain", error::kDeadlineExceeded, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(e.Is(c.kind), c.is);
    EXPECT_EQ(e.Wraps(c.kind), c.wraps);
  }
}

// Copies the way callers do: through a Status and a Result, and as a plain value.
Error ThroughCopies(const Error& e) {
  Status st = e;
  Status again = st;
  Result<int> r = again.error();
  Result<int> r2 = r;
  return r2.error();
}

TEST(ErrorKind, ACopyIsWholeAndOutlivesItsOriginal) {
  Error copy;
  {
    Error original = Layers(kLocked, kCut);
    original.kind = kFull;
    copy = ThroughCopies(original);
    original = Error("overwritten", kOtherLocked);
  }
  EXPECT_EQ(copy.message, "b: a: locked");
  EXPECT_EQ(copy.kind, kFull);
  EXPECT_EQ(copy.kind.category().name(), "store");
  ASSERT_NE(copy.cause, nullptr);
  EXPECT_EQ(copy.cause->message, "a: locked");
  EXPECT_EQ(copy.cause->kind, kCut);
  ASSERT_NE(copy.cause->cause, nullptr);
  EXPECT_EQ(copy.cause->cause->message, "locked");
  EXPECT_EQ(copy.cause->cause->kind, kLocked);
  EXPECT_EQ(copy.cause->cause->cause, nullptr);
  EXPECT_TRUE(copy.Wraps(kLocked));
  EXPECT_FALSE(copy.Wraps(kOtherLocked));
}

}  // namespace
}  // namespace base
