// The server's WAL function names as the areas that use them learn them: once, on the first scrape
// whose probe succeeds.
#pragma once

#include "areas/probed_once.h"
#include "base/result.h"
#include "collector/wal_functions.h"
#include "velmora/db.h"

namespace metrics {

class WalNamesOnce {
 public:
  base::Result<collector::WalFunctions> Get(velmora::DB& db) const {
    return once_.Get([&] { return collector::ProbeWalFunctions(db); });
  }
  // The names to send `probed` in: without an answer the newer names are tried.
  static collector::WalFunctions Or(const base::Result<collector::WalFunctions>& probed) {
    return probed.ok() ? *probed : collector::WalFunctions::kWal;
  }

 private:
  ProbedOnce<collector::WalFunctions> once_;
};

}  // namespace metrics
