/*
 * Resolves a host name by running the blocking system lookup on a detached thread while the caller
 * waits on a condition variable. Caller and thread share one heap-allocated state holding the
 * result, and an atomic counter limits how many threads run. An IP literal, a deadline already
 * passed or a full counter is answered before any thread starts.
 */
#include "velmora/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace velmora {

using base::Error;
using base::Result;

namespace {

// Lookups on helper threads, across the process (see kMaxLookupsInFlight). Process-wide on
// purpose: stuck lookups pile up across every pool of the process, not per pool.
std::atomic<int> g_lookups_in_flight{0};

// Shared by the caller and the helper thread, so that the helper can finish safely after the
// caller gave up.
struct PendingLookup {
  // Guards `done` and `result`, which the helper sets together.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Result<std::vector<std::string>>> result;
};

Result<std::vector<std::string>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or the resolver may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Error("lookup " + host + ": " + reason);
  }
  std::vector<std::string> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      // An address that cannot be written as digits is skipped, so a successful lookup can still
      // give an empty list.
      continue;
    }
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

bool IsIpLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Result<std::vector<std::string>> ResolveHost(const std::string& host,
                                             const base::Deadline& deadline) {
  return ResolveHostWith(host, deadline, SystemLookup);
}

Result<std::vector<std::string>> ResolveHostWith(const std::string& host,
                                                 const base::Deadline& deadline, LookupFn lookup) {
  if (IsIpLiteral(host)) return std::vector<std::string>{host};
  if (deadline.Expired()) return base::DeadlineExceeded();
  // The slot is taken first and checked afterwards, so two callers cannot both get the last one. A
  // previous count of 15 makes this the 16th lookup; a previous count of 16 is refused and the
  // slot returned.
  if (g_lookups_in_flight.fetch_add(1) >= kMaxLookupsInFlight) {
    g_lookups_in_flight.fetch_sub(1);
    return Error("lookup " + host + ": too many lookups in flight");
  }
  auto pending = std::make_shared<PendingLookup>();
  try {
    // Everything is captured by value because the caller may have returned by the time the lookup
    // ends.
    std::thread([pending, host, lookup = std::move(lookup)] {
      auto r = lookup(host);
      {
        std::lock_guard lock(pending->mu);
        pending->result.emplace(std::move(r));
        pending->done = true;
      }
      pending->cv.notify_all();
      // Freed only when the lookup has returned, so one abandoned by its caller keeps counting.
      g_lookups_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread started, so the slot must be given back here.
    g_lookups_in_flight.fetch_sub(1);
    return Error("lookup " + host + ": " + e.what());
  }
  std::unique_lock lock(pending->mu);
  // Testing `done` covers a result that arrived before the wait began, and spurious wake-ups.
  if (!deadline.Wait(pending->cv, lock, [&] { return pending->done; })) {
    return base::DeadlineExceeded();
  }
  return std::move(*pending->result);
}

int LookupsInFlight() {
  return g_lookups_in_flight.load();
}

}  // namespace velmora
