// Hints to the kernel about how the process uses its memory.
#pragma once

#include <cstddef>

namespace base {

// Asks for transparent huge pages inside [p, p + n) where the system allows them on request.
// A page fault costs about as much as writing a whole 4 KiB page, so a buffer of megabytes that is
// written once per scrape otherwise spends more time faulting than being written. Does nothing
// for buffers too small to hold one huge page.
void AdviseHugePages(void* p, size_t n);

// Sets how the allocator keeps freed memory between scrapes: a scrape's body (megabytes with many
// tables) gets its own mapping and is returned once sent, while up to 16 MiB of the smaller
// pieces stay mapped for the next scrape instead of being faulted in anew; all threads share one
// heap, so that memory freed by any of them can be handed back.
void TuneAllocator();

// Whether storage for `capacity` elements, of which its last use filled `used`, is worth keeping
// for the next use: refilling kept memory costs no page faults, but storage grown for a far
// larger use long ago is let go, so that what is kept follows the database down as well as up.
constexpr bool WorthKeeping(size_t capacity, size_t used) {
  constexpr size_t kKeepAnyway = 1024;  // elements kept beyond twice the last use all the same
  return capacity <= 2 * used + kKeepAnyway;
}

// Hands the allocator's free memory back to the system, in every arena: after a scrape, so that
// the process does not stay at its peak between scrapes.
void ReturnFreeMemory();

}  // namespace base
