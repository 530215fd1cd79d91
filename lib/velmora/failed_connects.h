// What opening a new connection last failed with, per target, for the handles of one piece of
// work (a scrape): once a dial, TLS handshake or log-in has failed, the statements after it take
// that failure at once instead of logging in again, so that a wrong password costs the server one
// failed log-in per scrape rather than one per statement. Connections already open are still
// used; a later piece of work starts with a fresh memo and tries again.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velmora {

class FailedConnects {
 public:
  // `replay`: whether a noted failure stands in for new connections to its target. A handle
  // that lives for the whole process notes failures (to tell them apart) but never replays them.
  explicit FailedConnects(bool replay) : replay_(replay) {}

  // The failure to give instead of opening a new connection to `target`; none: try.
  std::optional<base::Error> Replay(std::string_view target) const;
  // A new connection to `target` could not be opened: `e` is what its statement returned.
  void Note(std::string_view target, const base::Error& e);
  // A new connection to `target` was opened.
  void Forget(std::string_view target);
  // Whether `e` is the failure last noted for `target`, or one just like it.
  bool Holds(std::string_view target, const base::Error& e) const;

 private:
  const base::Error* find(std::string_view target) const;

  const bool replay_;
  mutable std::mutex mu_;
  // One entry per target the handles reach: a handful at most, hence a plain list.
  std::vector<std::pair<std::string, base::Error>> failed_;
};

}  // namespace velmora
