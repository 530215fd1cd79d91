#include "base/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace base {

void AdviseHugePages(void* p, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + n) & ~(kHuge - 1);
  if (last <= first) return;
  // Only a hint: where huge pages are off or the range is not anonymous memory, nothing changes.
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void TuneAllocator() {
  // Fixed values also stop the allocator from raising both on its own after large frees, which
  // would keep a body's worth of memory resident for good.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // One arena for every thread: a scrape's memory is freed whole when it ends, but the free
  // space at the top of a thread's own arena is never handed back (malloc_trim trims the main
  // arena's top only), so each thread that ever gathered or encoded would keep a scrape's worth.
  // The threads allocate little at the same time, and each keeps a cache of small blocks.
  mallopt(M_ARENA_MAX, 1);
}

#if defined(__SANITIZE_ADDRESS__)
#define VX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VX_ASAN 1
#endif
#endif

void ReturnFreeMemory() {
#ifdef VX_ASAN
  // The sanitizer's allocator holds the memory, not glibc's; trimming from a thread that never
  // allocated through glibc would only attach it to glibc's main arena uncounted, which glibc
  // then aborts on when a second such thread ends.
#else
  malloc_trim(0);
#endif
}

}  // namespace base
