// The files of the user's own collectors (the collectors key): each read within the bounds of the
// configuration file, refused unless it is a regular file that only its owner may write (its
// statements run with the exporter's credentials), and checked whole before start-up goes on.
//
//   collectors:
//     - name: replication_lag
//       query: SELECT application_name, lag_seconds FROM ...
//       metrics:
//         - {column: application_name, usage: label}
//         - {column: lag_seconds, usage: gauge}
//
// Every refusal names the file and, where it has one, the line:
// `collectors file /etc/x.yaml: line 12: ...`.
#pragma once

#include <string>
#include <vector>

#include "areas/user_collector.h"
#include "base/result.h"

namespace exporter {

// The collectors that the files at `paths` declare, file after file and in each file's order;
// the first refusal ends the reading. Names are unique across all the files.
base::Result<std::vector<areas::UserCollector>> LoadCollectors(
    const std::vector<std::string>& paths);

}  // namespace exporter
