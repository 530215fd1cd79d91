// The per-instance exporter: one database handle, nine areas collected in a fixed order.
#pragma once

#include <memory>

#include "exporter/config.h"
#include "exporter/registry.h"

namespace metrics {

class VelmoraExporter;  // an exporter::Metric

// Builds the exporter for the first configured instance. Parses the command line (first parse)
// through LoadConfig. Returns null when the configuration cannot be loaded or the driver refuses
// the connection string; an unreachable instance still yields an exporter.
std::shared_ptr<exporter::Metric> NewVelmoraExporter(const exporter::CommandLine& cl);

}  // namespace metrics
