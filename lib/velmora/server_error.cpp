/*
 * Turns the body of a server error message into a record, and a record into an error that carries
 * it. Parsing yields plain strings, ToError puts the record behind a shared pointer, and the later
 * lookups walk an error's cause chain to get back to it.
 */
#include "velmora/server_error.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include "velmora/errors.h"

namespace velmora {

namespace {

struct CodeName {
  std::string_view code, name;
};
constexpr CodeName kConditions[] = {
#include "velmora/sqlstate_table.inc"
};

}  // namespace

ServerErrorRecord ParseServerError(std::string_view body) {
  ServerErrorRecord r;
  size_t pos = 0;
  // Each field is a code byte and a NUL-terminated value; a NUL where a code is due ends the list.
  // For C28P01 plus two NULs, the value is bytes 1 to 5, pos moves to 7 and the NUL there stops
  // the loop.
  while (pos < body.size() && body[pos] != '\0') {
    char field = body[pos++];
    size_t nul = body.find('\0', pos);
    if (nul == std::string_view::npos) nul = body.size();  // an unterminated last field
    std::string value(body.substr(pos, nul - pos));
    // After an unterminated field this is one past body.size(), which ends the loop.
    pos = nul + 1;
    switch (field) {
      case 'S':
        r.severity = std::move(value);
        break;
      case 'C':
        r.sqlstate = std::move(value);
        break;
      case 'M':
        r.msg = std::move(value);
        break;
      case 'D':
        r.detail = std::move(value);
        break;
      case 'H':
        r.hint = std::move(value);
        break;
      case 'P':
        r.position = std::move(value);
        break;
      case 'p':
        r.internal_position = std::move(value);
        break;
      case 'q':
        r.internal_query = std::move(value);
        break;
      case 'W':
        r.where = std::move(value);
        break;
      case 's':
        r.schema = std::move(value);
        break;
      case 't':
        r.table = std::move(value);
        break;
      case 'c':
        r.column = std::move(value);
        break;
      case 'd':
        r.data_type = std::move(value);
        break;
      case 'n':
        r.constraint = std::move(value);
        break;
      case 'F':
        r.file = std::move(value);
        break;
      case 'L':
        r.line = std::move(value);
        break;
      case 'R':
        r.routine = std::move(value);
        break;
      default:
        break;
    }
  }
  return r;
}

base::Error ToError(ServerErrorRecord record) {
  // The text must be built before the record is moved from below.
  base::Error e = Pq(record.msg);
  e.kind = error::kServer;
  e.server = std::make_shared<const ServerErrorRecord>(std::move(record));
  return e;
}

const ServerErrorRecord* FindServerError(const base::Error& e) {
  // Starts at e itself, so the outermost record wins. The pointer is borrowed: it lives only as
  // long as some error shares the record.
  for (const base::Error* cur = &e; cur != nullptr; cur = cur->cause.get()) {
    if (cur->server) return cur->server.get();
  }
  return nullptr;
}

std::string SqlState(const base::Error& e) {
  const ServerErrorRecord* record = FindServerError(e);
  if (record == nullptr) return "";
  // A SQLSTATE is five characters; callers read it as one.
  return record->sqlstate.size() == 5 ? record->sqlstate : "XX000";
}

std::string_view ConditionName(std::string_view sqlstate) {
  auto it = std::find_if(std::begin(kConditions), std::end(kConditions),
                         [&](const CodeName& c) { return c.code == sqlstate; });
  // The name views the table's constants, so it stays valid after the call.
  return it == std::end(kConditions) ? std::string_view() : it->name;
}

}  // namespace velmora
