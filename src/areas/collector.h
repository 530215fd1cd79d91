// A user's collector run like a built-in area: its statement, chosen by the server's version,
// runs alone in a read-only transaction that is rolled back, on one connection; its rows become
// samples through the columns its file declares. What fails stays inside the collector: a failed,
// cut or unreadable statement costs its own samples only, rows whose label set repeats are
// dropped after the first and counted, so is a row whose label is not UTF-8.
#pragma once

#include <memory>
#include <string>

#include "areas/area.h"
#include "areas/user_collector.h"

namespace areas {

// The user's collector `uc` as the exporter's list holds it; the returned object holds its own
// copy.
std::unique_ptr<const Declared> DeclareCollector(UserCollector uc);

// server_version_num from a server_version text: "15.4 (Debian 15.4-1)" 150004, "9.6.24" 90624,
// "18beta1" 180000; 0 when the text does not begin with a number.
int64_t VersionNumOf(std::string_view server_version);

// The collector's statement for a server of `version_num`; null when none applies.
const CollectorQuery* QueryFor(const UserCollector& uc, int64_t version_num);

// Which of the collector's columns the statement's result lacks, in its own order; empty when it
// has them all.
std::vector<std::string> MissingColumns(const UserCollector& uc,
                                        const std::vector<std::string>& result_columns);

}  // namespace areas
