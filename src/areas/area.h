// What every area exporter holds: the shared handle, the instance name and its label.
#pragma once

#include <memory>
#include <string>

#include "expo/metric.h"
#include "velmora/db.h"

namespace metrics {

struct AreaContext {
  std::shared_ptr<velmora::DB> db;
  std::string instance;
  std::string uri;
};

}  // namespace metrics
