// The server's error record (ErrorResponse and NoticeResponse fields) and SQLSTATE names.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora {

// Every field of an ErrorResponse the driver keeps. It travels as the `server` member of the
// error that the driver returns (whose text is "pq: " + msg), so every copy of that error, and
// every error wrapping it, shares it.
struct ServerErrorRecord {
  std::string severity;           // S
  std::string sqlstate;           // C
  std::string msg;                // M
  std::string detail;             // D
  std::string hint;               // H
  std::string position;           // P
  std::string internal_position;  // p
  std::string internal_query;     // q
  std::string where;              // W
  std::string schema;             // s
  std::string table;              // t
  std::string column;             // c
  std::string data_type;          // d
  std::string constraint;         // n
  std::string file;               // F
  std::string line;               // L
  std::string routine;            // R

  bool Fatal() const { return severity == "FATAL"; }
  std::string Class() const { return sqlstate.substr(0, 2); }
};

// Parses the body of an ErrorResponse; unknown field codes are skipped, a malformed tail ends
// the record.
ServerErrorRecord ParseServerError(std::string_view body);
// "pq: " + msg, of kind error::kServer, with the record as its `server`.
base::Error ToError(ServerErrorRecord record);
// The record of a server error, or of the first error it wraps that has one; null when none.
const ServerErrorRecord* FindServerError(const base::Error& e);
// The SQLSTATE of the record FindServerError gives: always five characters ("XX000" stands in
// for a malformed one), empty when there is no record.
std::string SqlState(const base::Error& e);
// The condition name of a SQLSTATE code ("28P01" gives "invalid_password"); empty if unknown.
std::string_view ConditionName(std::string_view sqlstate);

}  // namespace velmora
