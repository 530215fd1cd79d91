// Open descriptors: the process's limit, and how many of them the HTTP clients may take so that
// the listener, the log file and the database connections never run short.
#pragma once

#include <cstddef>
#include <cstdint>

namespace server {

// Raises the soft limit on open descriptors to the hard one (a service manager's default soft
// limit is often 1,024 below a far higher hard one); returns the soft limit in force after.
uint64_t RaiseDescriptorLimit();

// Descriptors kept for everything but HTTP clients.
inline constexpr uint64_t kReservedDescriptors = 128;

// The connection cap within `descriptor_limit`: `wanted`, or less when the limit leaves no room
// for it beside the reserved descriptors (half the limit when it is tiny).
size_t ConnectionCap(int64_t wanted, uint64_t descriptor_limit);

}  // namespace server
