/*
 * Drives a statement through the server's replies and keeps its progress in the Session.
 * StartSimple sends the query text and reads up to the first RowDescription; NextRow then reads
 * message by message until a row or the end, and Finish repeats NextRow until nothing more is due.
 * They share `in_statement`, which says that replies are still to come, and `statement_error`. A
 * server error met on the way is stored and handed out once ReadyForQuery has been read, so that
 * the session is in step with the server again.
 */
#include "velmora/statement.h"

#include <string>
#include <utility>

#include "gotext/quote.h"
#include "velmora/message_types.h"
#include "velmora/server_error.h"
#include "velmora/session.h"

namespace velmora {

namespace be = wire::backend;

namespace {

// The DataRow in `body` becomes the session's current row; its cells point into `body`.
base::Status ParseDataRow(Session& s, std::string_view body) {
  wire::BodyReader r(body);
  int16_t n = r.Int16();
  if (!r.ok() || n < 0 || static_cast<size_t>(n) != s.columns.size()) {
    return s.Protocol("DataRow has " + std::to_string(n) + " columns but the result has " +
                      std::to_string(s.columns.size()));
  }
  s.cells.resize(n);
  for (auto& cell : s.cells) {
    int32_t len = r.Int32();
    if (!r.ok() || len < -1) return s.Protocol("malformed DataRow message");
    // A cell is the offset and length of its value. With the values "ab" and NULL, the count takes
    // 2 bytes and each length 4, so the cells are (6, 2) and (12, -1). An empty value has length 0
    // and, like NULL, no bytes to read.
    cell.first = static_cast<int32_t>(r.offset());
    cell.second = len;
    if (len > 0) r.Bytes(static_cast<size_t>(len));
    if (!r.ok()) return s.Protocol("malformed DataRow message");
  }
  // Set last, so a malformed message does not become the current row.
  s.row = body;
  return {};
}

// A message out of place in the running flow.
base::Error Unexpected(Session& s, char type) {
  return s.Protocol((s.extended ? "unexpected message during extended query execution: "
                                : "unknown response for simple query: ") +
                    gotext::QuoteByte(type));
}

// The first server error of the statement, kept until ReadyForQuery.
void KeepError(Session& s, std::string_view body) {
  if (!s.statement_error) s.statement_error = ToError(ParseServerError(body));
}

// Hands out the kept server error, if any.
base::Status TakeError(Session& s) {
  if (!s.statement_error) return {};
  // Moving the error out leaves the optional engaged, so it is reset as well. The error is thus
  // reported once: a Finish after the NextRow that returned it finds none.
  base::Error e = std::move(*s.statement_error);
  s.statement_error.reset();
  return e;
}

}  // namespace

base::Status ParseRowDescription(Session& s, std::string_view body) {
  wire::BodyReader r(body);
  int16_t n = r.Int16();
  if (!r.ok() || n < 0) return s.Protocol("malformed RowDescription message");
  std::vector<Column> cols(n);
  for (auto& c : cols) {
    c.name = std::string(r.CString());
    r.Int32();  // table OID
    r.Int16();  // column number
    c.type_oid = static_cast<uint32_t>(r.Int32());
    r.Int16();  // type size
    r.Int32();  // type modifier
    c.format = r.Int16();
    if (!r.ok()) return s.Protocol("malformed RowDescription message");
  }
  // Replaced only after every column has been read, so a malformed message leaves the earlier
  // columns in place.
  s.columns = std::move(cols);
  return {};
}

base::Status StartSimple(Session& s, std::string_view sql) {
  s.writer.Begin(wire::frontend::kQuery);
  s.writer.CString(sql);
  s.writer.End();
  if (auto st = s.Send(); !st.ok()) return st;
  // Set after the send has succeeded: a query that was not sent has no replies for NextRow or
  // Finish to wait for.
  s.in_statement = true;
  s.extended = false;
  for (;;) {
    auto m = s.RecvReply();
    if (!m.ok()) return m.error();
    switch (m->type) {
      case be::kRowDescription:
        return ParseRowDescription(s, m->body);
      case be::kCommandComplete:
      case be::kEmptyQuery:
        break;
      case be::kDataRow:
        return s.Protocol("unexpected DataRow in simple query execution");
      case be::kError:
        KeepError(s, m->body);
        break;
      case be::kReadyForQuery:
        if (auto st = s.ReadyForQuery(m->body); !st.ok()) return st;
        return TakeError(s);
      default:
        return Unexpected(s, m->type);
    }
  }
}

base::Result<bool> NextRow(Session& s) {
  while (s.in_statement) {
    wire::Message m;
    // A message held back by the start of the statement comes before anything still on the wire,
    // and is used once.
    if (s.have_held) {
      m = s.held;
      s.have_held = false;
    } else {
      auto r = s.RecvReply();
      if (!r.ok()) return r.error();
      m = *r;
    }
    switch (m.type) {
      case be::kDataRow:
        // Leaves the switch, not the loop: rows of later result sets are read and dropped.
        if (s.skipping) break;
        if (auto st = ParseDataRow(s, m.body); !st.ok()) return st.error();
        return true;
      case be::kCommandComplete:
      case be::kEmptyQuery:
        break;
      case be::kRowDescription:
        // A further result set of a multi-statement text: only the first one is delivered.
        s.skipping = true;
        break;
      case be::kError:
        KeepError(s, m.body);
        break;
      case be::kReadyForQuery:
        if (auto st = s.ReadyForQuery(m.body); !st.ok()) return st.error();
        break;
      default:
        return Unexpected(s, m.type);
    }
  }
  s.row = {};
  if (auto st = TakeError(s); !st.ok()) return st.error();
  return false;
}

base::Status Finish(Session& s) {
  if (s.broken) return {};
  while (s.in_statement) {
    // Rows returned here are dropped; only errors matter.
    auto r = NextRow(s);
    if (!r.ok()) {
      if (s.broken) return r.error();
      // A server error still lets the reading go on to ReadyForQuery.
      if (s.in_statement) continue;
      return r.error();
    }
  }
  return TakeError(s);
}

}  // namespace velmora
