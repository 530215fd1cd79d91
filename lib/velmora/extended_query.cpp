// The extended query flow of statement.h: Parse and Describe, then Bind and Execute.
#include <string>
#include <utility>
#include <vector>

#include "velmora/errors.h"
#include "velmora/message_types.h"
#include "velmora/session.h"
#include "velmora/statement.h"
#include "velmora/values.h"

namespace velmora {

namespace {

namespace be = wire::backend;
namespace fe = wire::frontend;

// The column types whose binary form the driver decodes; they are asked for in binary.
bool IsBinaryResultType(uint32_t type_oid) {
  // These columns reach the row decoder as raw bytes instead of text, so a type may be added here
  // only once its binary form can be decoded.
  return type_oid == oid::kBytea || type_oid == oid::kInt8 || type_oid == oid::kInt2 ||
         type_oid == oid::kInt4 || type_oid == oid::kUuid;
}

// The type names of the driver log's "<=BE prepareTo" entry.
std::string TypeName(uint32_t type_oid) {
  switch (type_oid) {
    case oid::kBool:
      return "BOOL";
    case oid::kBytea:
      return "BYTEA";
    case oid::kChar:
      return "CHAR";
    case oid::kName:
      return "NAME";
    case oid::kInt8:
      return "INT8";
    case oid::kInt2:
      return "INT2";
    case oid::kInt4:
      return "INT4";
    case oid::kText:
      return "TEXT";
    case oid::kOid:
      return "OID";
    case oid::kFloat4:
      return "FLOAT4";
    case oid::kFloat8:
      return "FLOAT8";
    case oid::kVarchar:
      return "VARCHAR";
    case oid::kDate:
      return "DATE";
    case oid::kTime:
      return "TIME";
    case oid::kTimestamp:
      return "TIMESTAMP";
    case oid::kTimestamptz:
      return "TIMESTAMPTZ";
    case oid::kTimetz:
      return "TIMETZ";
    case oid::kNumeric:
      return "NUMERIC";
    case oid::kUuid:
      return "UUID";
    default:
      // A type without a case is logged by its number, so an unfamiliar column type never fails
      // the statement.
      return std::to_string(type_oid);
  }
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(',');
    out += parts[i];
  }
  return out;
}

// Parse (unnamed statement, no parameter types), Describe of the statement and Sync.
void WriteParseDescribe(wire::Writer& w, std::string_view sql) {
  w.Begin(fe::kParse);
  w.CString("");
  w.CString(sql);
  w.Int16(0);
  w.End();
  w.Begin(fe::kDescribe);
  // Describing the statement, not a portal, also yields the parameter types, which StartExtended
  // needs before it can bind.
  w.Byte(fe::kDescribeStatement);
  w.CString("");
  w.End();
  // Sync makes the server answer with ReadyForQuery, which Prepare waits for. The unnamed
  // statement outlives it, so the Bind of the next round trip can still refer to it.
  w.Begin(fe::kSync);
  w.End();
}

// Bind (unnamed portal and statement, every parameter as text, the columns' result formats),
// Execute without a row limit and Sync.
void WriteBindExecute(wire::Writer& w, const std::vector<std::optional<std::string>>& args,
                      const std::vector<Column>& columns) {
  constexpr int32_t kNullLength = -1;
  constexpr int32_t kNoRowLimit = 0;
  size_t binary = 0;
  // Each comparison adds 0 or 1, so `binary` is the number of columns wanted in binary and selects
  // one of the three encodings below.
  for (const auto& c : columns) binary += c.format == wire::kBinaryFormat;
  w.Begin(fe::kBind);
  w.CString("");
  w.CString("");
  w.Int16(0);  // no parameter format codes: all text
  w.Int16(static_cast<int16_t>(args.size()));
  for (const auto& a : args) {
    if (!a) {
      // A null is the length -1 with no bytes after it; an empty string is sent with length 0, so
      // the two stay distinct.
      w.Int32(kNullLength);
    } else {
      w.Int32(static_cast<int32_t>(a->size()));
      w.Bytes(*a);
    }
  }
  if (binary == 0) {
    w.Int16(0);  // all text
  } else if (binary == columns.size()) {
    w.Int16(1);  // one code for all columns
    w.Int16(wire::kBinaryFormat);
  } else {
    // Mixed formats need one code per column, in column order: an int4 and a text column give the
    // count 2, then binary, then text. A statement without columns has `binary` 0 and took the
    // first branch.
    w.Int16(static_cast<int16_t>(columns.size()));
    for (const auto& c : columns) w.Int16(c.format);
  }
  w.End();
  w.Begin(fe::kExecute);
  w.CString("");
  w.Int32(kNoRowLimit);
  w.End();
  w.Begin(fe::kSync);
  w.End();
}

void LogPrepared(const Session& s, const std::vector<uint32_t>& param_types) {
  // Returns before any name is built, so a statement costs no string work here unless debug
  // logging is on.
  if (!s.log || !s.log->Enabled(LogLevel::kDebug)) return;
  std::vector<std::string> types, names;
  for (uint32_t t : param_types) types.push_back(TypeName(t));
  for (const auto& c : s.columns) names.push_back(c.name);
  LogFields f{{"paramTypes", Join(types)}};
  if (!names.empty()) f.emplace_back("colNames", Join(names));
  VELMORA_LOG(s.log, LogLevel::kDebug, "<=BE prepareTo", s.Fields(std::move(f)));
}

// Parse and Describe: the parameter types, and the columns in the session.
base::Result<std::vector<uint32_t>> Prepare(Session& s, std::string_view sql) {
  constexpr std::string_view kDescribeUnexpected = "unexpected Describe statement response ";
  WriteParseDescribe(s.writer, sql);
  VELMORA_LOG(s.log, LogLevel::kDebug, "FE=> prepareTo", s.Fields({{"stmtName", ""}}));
  if (auto st = s.Send(); !st.ok()) return st.error();
  s.in_statement = true;
  s.extended = true;

  // Expect takes the set of message types acceptable at this point; the pointer and length 1 form
  // a set of one. The replies are consumed strictly in the order the server sends them.
  auto m = s.Expect({&be::kParseComplete, 1}, "unexpected Parse response ");
  if (!m.ok()) return m.error();

  m = s.Expect({&be::kParameterDescription, 1}, kDescribeUnexpected);
  if (!m.ok()) return m.error();
  std::vector<uint32_t> param_types;
  wire::BodyReader r(m->body);
  int16_t n = r.Int16();
  // The count is signed on the wire, so a negative one is refused before the loop. The check after
  // the loop covers a body too short for its count.
  if (!r.ok() || n < 0) return s.Protocol("malformed ParameterDescription message");
  for (int16_t i = 0; i < n; ++i) param_types.push_back(static_cast<uint32_t>(r.Int32()));
  if (!r.ok()) return s.Protocol("malformed ParameterDescription message");

  // A statement that returns rows answers with RowDescription, one that returns none with NoData;
  // only the first has columns to parse.
  constexpr char kRowsOrNone[] = {be::kRowDescription, be::kNoData};
  m = s.Expect({kRowsOrNone, sizeof kRowsOrNone}, kDescribeUnexpected);
  if (!m.ok()) return m.error();
  if (m->type == be::kRowDescription) {
    if (auto st = ParseRowDescription(s, m->body); !st.ok()) return st.error();
  }

  // This ends the first round trip. Left unread, the ReadyForQuery would be taken for the reply to
  // Bind.
  m = s.Expect({&be::kReadyForQuery, 1}, kDescribeUnexpected);
  if (!m.ok()) return m.error();
  if (auto st = s.ReadyForQuery(m->body); !st.ok()) return st.error();
  LogPrepared(s, param_types);
  return param_types;
}

}  // namespace

// Stops after the first round trip, so nothing is executed. The columns are left in the session
// for the caller and the parameter types are dropped.
base::Status DescribeExtended(Session& s, std::string_view sql) {
  s.ResetStatement();
  auto param_types = Prepare(s, sql);
  if (!param_types.ok()) return param_types.error();
  return {};
}

base::Status StartExtended(Session& s, std::string_view sql,
                           const std::vector<std::optional<std::string>>& args) {
  // Checked before anything is written, so this refusal leaves the session untouched.
  if (args.size() > kMaxParameters) {
    return Pq("got " + std::to_string(args.size()) + " parameters but PostgreSQL only supports " +
              std::to_string(kMaxParameters) + " parameters");
  }
  // The caller's work waits for the request that runs the statement, not for its description.
  auto work = std::exchange(s.while_waiting, nullptr);
  auto param_types = Prepare(s, sql);
  if (!param_types.ok()) return param_types.error();
  // The server's count is known only after Prepare. One argument for a statement using $1 and $2
  // ends here with "got 1 parameters but the statement requires 2"; no Bind has been sent, and
  // `work` is dropped unrun.
  if (args.size() != param_types->size()) {
    return Pq("got " + std::to_string(args.size()) + " parameters but the statement requires " +
              std::to_string(param_types->size()));
  }

  // The format is chosen before Bind is written, since WriteBindExecute sends the codes from these
  // same columns; the format requested and the one recorded for reading rows must agree.
  for (auto& c : s.columns) {
    c.format = IsBinaryResultType(c.type_oid) ? wire::kBinaryFormat : wire::kTextFormat;
  }
  WriteBindExecute(s.writer, args, s.columns);
  // Handed back just before the Send that runs the statement; after it, the work would miss the
  // request it is meant to overlap.
  s.while_waiting = std::move(work);
  if (auto st = s.Send(); !st.ok()) return st;
  s.in_statement = true;

  auto m = s.Expect({&be::kBindComplete, 1}, "unexpected Bind response ");
  if (!m.ok()) return m.error();
  // Waiting for the first message of the result lets an error raised before any row come back from
  // this call. No suspended portal is expected, because Execute set no row limit.
  constexpr char kFirstOfResult[] = {be::kCommandComplete, be::kDataRow, be::kEmptyQuery};
  m = s.Expect({kFirstOfResult, sizeof kFirstOfResult},
               "unexpected message during extended query execution: ");
  if (!m.ok()) return m.error();
  // This message is already off the wire and may be the first row, so it is kept in the session
  // for whoever reads the result next; without it that row would be lost.
  s.held = *m;
  s.have_held = true;
  return {};
}

}  // namespace velmora
