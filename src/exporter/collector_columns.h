// The `metrics` list of a collector: each column the statement returns and what it becomes.
#pragma once

#include <string>
#include <vector>

#include "areas/user_collector.h"
#include "base/result.h"
#include "exporter/collector_names.h"
#include "exporter/config_yaml.h"

namespace exporter {

// The columns of collector `collector` (running in `scope`) as `metrics` lists them, every rule
// of a column checked: names defaulted and valid, families free of `taken` and of one another,
// label names free of those the exporter sets. Refusals read "line N: <problem>".
base::Result<std::vector<areas::CollectorColumn>> DecodeColumns(const yaml::Node& metrics,
                                                                const std::string& collector,
                                                                areas::Scope scope,
                                                                const TakenNames& taken);

}  // namespace exporter
