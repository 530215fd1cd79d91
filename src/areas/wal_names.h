// The server's WAL function names as the areas that use them learn them: once, on the first scrape
// whose probe succeeds.
#pragma once

#include "areas/probed_once.h"
#include "areas/wal_functions.h"
#include "base/result.h"
#include "velmora/db.h"

namespace areas {

class WalNamesOnce {
 public:
  base::Result<WalFunctions> Get(velmora::DB& db) const {
    return once_.Get([&] { return ProbeWalFunctions(db); });
  }
  // The names to send `probed` in: without an answer the newer names are tried.
  static WalFunctions Or(const base::Result<WalFunctions>& probed) {
    return probed.ok() ? *probed : WalFunctions::kWal;
  }

 private:
  ProbedOnce<WalFunctions> once_;
};

}  // namespace areas
