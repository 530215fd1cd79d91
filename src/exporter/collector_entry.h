// One entry of a collectors file: a user's collector, its own rules checked.
#pragma once

#include "areas/user_collector.h"
#include "base/result.h"
#include "exporter/collector_names.h"
#include "exporter/config_yaml.h"

namespace exporter {

// The collector that `entry` declares, its name and families free of `taken`; `file` is left for
// the caller. Refusals read "line N: <problem>".
base::Result<areas::UserCollector> DecodeCollector(const yaml::Node& entry,
                                                   const TakenNames& taken);

}  // namespace exporter
