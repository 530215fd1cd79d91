#include "velmora/conn.h"

#include <atomic>
#include <utility>

#include "base/deadline.h"
#include "velmora/auth.h"
#include "velmora/conn_config.h"
#include "velmora/dial.h"
#include "velmora/errors.h"
#include "velmora/go_text.h"
#include "velmora/server_error.h"
#include "velmora/wire.h"

namespace velmora {

namespace {

// Major 3, minor 51: the server's own protocol number.
constexpr int32_t kProtocolVersion = 196659;

bool IsBinaryResultType(uint32_t type_oid) {
  return type_oid == oid::kBytea || type_oid == oid::kInt8 || type_oid == oid::kInt2 ||
         type_oid == oid::kInt4 || type_oid == oid::kUuid;
}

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

}  // namespace

struct Conn::Impl {
  Impl(std::unique_ptr<Stream> s, const LoginParams& p)
      : stream(std::move(s)),
        reader(stream.get(), p.min_read_buffer_size > 0 ? p.min_read_buffer_size : 8192),
        log(p.log),
        max_iterations(p.max_iterations),
        user(p.user),
        password(p.password) {}

  std::unique_ptr<Stream> stream;
  wire::Reader reader;
  wire::Writer writer;
  const DriverLog* log;
  int32_t max_iterations;
  std::string user, password;

  int32_t pid = 0, secret_key = 0;
  bool have_pid = false;
  char tx_status = 0;
  std::string client_encoding, server_encoding;
  std::shared_ptr<const Location> time_zone;
  std::atomic<bool> broken{false};
  bool closed = false;
  std::optional<Attempt> cancel_target;

  // The running statement.
  bool in_statement = false;  // replies are still due, up to ReadyForQuery
  bool extended = false;
  bool skipping = false;  // a later result set of a simple query: its rows are not delivered
  bool have_held = false;
  wire::Message held;
  std::optional<base::Error> statement_error;
  std::vector<Column> columns;
  std::string_view row;
  std::vector<std::pair<int32_t, int32_t>> cells;  // offset and length (-1: NULL) per column

  // ---- plumbing ----

  LogFields Fields(LogFields f) const {
    if (have_pid) f.emplace_back("pid", std::to_string(pid));
    return f;
  }

  base::Error Broken(base::Error e) {
    broken = true;
    return e;
  }
  base::Error Protocol(std::string text) { return Broken(Pq(std::move(text))); }

  base::Status Send() {
    if (stream->deadline().Expired()) {
      // Nothing has left, so the session is still in step.
      writer.Clear();
      return base::DeadlineExceeded();
    }
    auto st = stream->WriteAll(writer.data().data(), writer.data().size());
    writer.Clear();
    if (!st.ok()) {
      // Part of the request may have left: the exchange is out of step.
      if (base::IsDeadlineExceeded(st.error())) return Broken(st.error());
      base::Error e = BadConn("driver: bad connection");
      e.cause = std::make_shared<const base::Error>(st.error());
      return Broken(std::move(e));
    }
    return {};
  }

  base::Result<wire::Message> Recv() {
    auto m = reader.Next();
    if (m.ok()) return m;
    if (base::IsDeadlineExceeded(m.error())) return Cut();
    return Broken(m.error());
  }

  // A read cut by the deadline. A cut log-in leaves nothing worth keeping; a statement may
  // still be running on the server, so the server is asked to stop it.
  base::Error Cut() {
    if (!in_statement || !CancelAndDrain()) broken = true;
    return base::DeadlineExceeded();
  }

  // Sends a cancel request for this session and reads on to ReadyForQuery, all within
  // kCancelGrace; true when the session is in step again. Without the server's confirmation
  // that it passed the request on, a late cancel could still hit the next statement, so the
  // session is then given up.
  bool CancelAndDrain() {
    const base::Deadline grace = base::Deadline::After(kCancelGrace);
    bool ok =
        have_pid && cancel_target && SendCancelRequest(*cancel_target, pid, secret_key, grace).ok();
    if (ok) {
      base::Deadline saved = stream->deadline();
      stream->SetDeadline(grace);
      ok = DrainCancelled();
      stream->SetDeadline(std::move(saved));
    }
    ResetStatement();
    return ok;
  }

  bool DrainCancelled() {
    for (;;) {
      auto m = reader.Next();
      if (!m.ok()) return false;
      if (m->type == 'S' && !ParameterStatus(m->body).ok()) return false;
      if (m->type == 'Z') return ReadyForQuery(m->body).ok();
    }
  }

  // The next message that is not one of the kinds the server may send at any time.
  base::Result<wire::Message> RecvReply() {
    for (;;) {
      auto m = Recv();
      if (!m.ok()) return m;
      switch (m->type) {
        case 'S':
          if (auto st = ParameterStatus(m->body); !st.ok()) return st.error();
          continue;
        case 'N':
        case 'A':
          continue;
        default:
          return m;
      }
    }
  }

  base::Status ParameterStatus(std::string_view body) {
    wire::BodyReader r(body);
    std::string name(r.CString());
    std::string value(r.CString());
    if (!r.ok()) return Protocol("malformed ParameterStatus message");
    if (name == "TimeZone") {
      time_zone = Location::Load(value);
    } else if (name == "client_encoding") {
      client_encoding = value;
    } else if (name == "server_encoding") {
      server_encoding = value;
    } else {
      return {};
    }
    VELMORA_LOG(log, LogLevel::kDebug, "<=BE ParameterStatus", Fields({{name, value}}));
    return {};
  }

  base::Status ReadyForQuery(std::string_view body) {
    if (body.size() != 1) return Protocol("malformed ReadyForQuery message");
    tx_status = body[0];
    in_statement = false;
    return {};
  }

  // Reads up to ReadyForQuery, dropping everything; used after a failure inside a flow.
  base::Status DrainToReady() {
    have_held = false;
    for (;;) {
      auto m = RecvReply();
      if (!m.ok()) return m.error();
      if (m->type == 'Z') return ReadyForQuery(m->body);
    }
  }

  // A server error met inside a flow: read up to ReadyForQuery and fail with it.
  base::Error FailWithServerError(std::string_view body) {
    base::Error e = ToError(ParseServerError(body));
    if (auto st = DrainToReady(); !st.ok()) return st.error();
    return e;
  }

  // ---- log-in ----

  base::Status Startup(const LoginParams& p) {
    writer.BeginUntyped();
    writer.Int32(kProtocolVersion);
    for (const auto& [k, v] : p.runtime_params) {
      writer.CString(k);
      writer.CString(v);
    }
    if (!p.database.empty()) {
      writer.CString("database");
      writer.CString(p.database);
    }
    writer.CString("user");
    writer.CString(p.user);
    writer.Byte('\0');
    writer.End();
    if (auto st = Send(); !st.ok()) return st;

    for (;;) {
      auto m = Recv();
      if (!m.ok()) return m.error();
      switch (m->type) {
        case 'R':
          if (auto st = Authenticate(m->body); !st.ok()) return st;
          break;
        case 'S':
          if (auto st = ParameterStatus(m->body); !st.ok()) return st;
          break;
        case 'K': {
          wire::BodyReader r(m->body);
          int32_t p_id = r.Int32(), key = r.Int32();
          if (!r.ok()) return Protocol("malformed BackendKeyData message");
          pid = p_id;
          secret_key = key;
          have_pid = true;
          break;
        }
        case 'N':
        case 'A':
          break;
        case 'v': {
          // The server speaks an older 3.x minor than we asked for; the session goes on in it.
          wire::BodyReader r(m->body);
          int32_t minor = r.Int32();
          VELMORA_LOG(log, LogLevel::kDebug, "<=BE NegotiateProtocolVersion",
                      Fields({{"minor", std::to_string(minor)}}));
          break;
        }
        case 'E':
          return ToError(ParseServerError(m->body));
        case 'Z':
          return ReadyForQuery(m->body);
        default:
          return Pq("unknown response for startup: " + GoQuoteByte(m->type));
      }
    }
  }

  base::Status SendPassword(std::string_view text) {
    writer.Begin('p');
    writer.CString(text);
    writer.End();
    return Send();
  }

  base::Status Authenticate(std::string_view body) {
    wire::BodyReader r(body);
    int32_t code = r.Int32();
    if (!r.ok()) return Protocol("malformed authentication request");
    auto truncated = [&] { return Protocol("malformed authentication request"); };
    switch (code) {
      case 0:
        return {};
      case 3:
        if (auto st = SendPassword(password); !st.ok()) return st;
        return AwaitAuthOk();
      case 5: {
        auto salt = r.Bytes(4);
        if (!r.ok()) return truncated();
        if (auto st = SendPassword(auth::Md5Reply(user, password, salt)); !st.ok()) return st;
        return AwaitAuthOk();
      }
      case 7:
        return Pq(
            "kerberos error: no GSSAPI provider registered (Kerberos log-in needs the driver's "
            "GSSAPI add-on, which this build does not include)");
      case 8:
        return Pq("GSSAPI protocol error");
      case 10: {
        int32_t method = r.Int32();
        if (!r.ok()) return truncated();
        if (password.empty()) {
          return Pq(
              "The server requested password-based authentication, but no password was "
              "provided.");
        }
        if (method == 0 || method == 2) {
          auto random_code = r.Bytes(64);
          auto token = r.Bytes(8);
          int32_t iterations = r.Int32();
          if (!r.ok()) return truncated();
          if (auto st = CheckIterations(iterations); !st.ok()) return st;
          auto proof =
              auth::Proof(password, random_code, token, iterations, auth::ProofHash::kSha256);
          if (!proof.ok()) return proof.error();
          if (auto st = SendPassword(*proof); !st.ok()) return st;
          return AwaitAuthOk();
        }
        if (method == 1) {
          auto salt = r.Bytes(4);
          if (!r.ok()) return truncated();
          std::string reply = auth::Md5Reply(user, password, salt);
          writer.Begin('p');
          writer.Int16(static_cast<int16_t>(reply.size() + 5));
          writer.Bytes(reply);
          writer.Byte('\0');
          writer.Byte('\0');
          writer.End();
          if (auto st = Send(); !st.ok()) return st;
          return AwaitAuthOk();
        }
        return Pq("The  password-stored method is not supported ,must be plain, md5 or sha256.");
      }
      case 11: {
        auto random_code = r.Bytes(64);
        auto salt = r.Bytes(4);
        if (!r.ok()) return truncated();
        auto reply = auth::Md5OverSha256Reply(password, random_code, salt);
        if (!reply.ok()) return reply.error();
        writer.Begin('p');
        writer.Int32(static_cast<int32_t>(reply->size() + 5));
        writer.Bytes(*reply);
        writer.Byte('\0');
        writer.End();
        if (auto st = Send(); !st.ok()) return st;
        return AwaitAuthOk();
      }
      case 13: {
        int32_t method = r.Int32();
        if (!r.ok()) return truncated();
        if (method != 3) return Pq("The password-stored method is not supported ,must be sm3.");
        auto random_code = r.Bytes(64);
        auto token = r.Bytes(8);
        int32_t iterations = r.Int32();
        if (!r.ok()) return truncated();
        if (auto st = CheckIterations(iterations); !st.ok()) return st;
        auto proof = auth::Proof(password, random_code, token, iterations, auth::ProofHash::kSm3);
        if (!proof.ok()) return proof.error();
        if (auto st = SendPassword(*proof); !st.ok()) return st;
        return AwaitAuthOk();
      }
      default:
        return Pq("unknown authentication response: " + std::to_string(code));
    }
  }

  base::Status CheckIterations(int32_t iterations) {
    if (iterations < 1 || iterations > max_iterations) {
      return Pq("malformed authentication request: iteration count " + std::to_string(iterations) +
                " out of range");
    }
    return {};
  }

  base::Status AwaitAuthOk() {
    auto m = Recv();
    if (!m.ok()) return m.error();
    if (m->type == 'E') return ToError(ParseServerError(m->body));
    if (m->type != 'R') return Pq("unexpected password response: " + GoQuoteByte(m->type));
    wire::BodyReader r(m->body);
    int32_t code = r.Int32();
    if (!r.ok() || code != 0) {
      return Pq("unexpected authentication response: " + GoQuoteByte(m->type));
    }
    return {};
  }

  // ---- statements ----

  base::Status ParseRowDescription(std::string_view body) {
    wire::BodyReader r(body);
    int16_t n = r.Int16();
    if (!r.ok() || n < 0) return Protocol("malformed RowDescription message");
    std::vector<Column> cols(n);
    for (auto& c : cols) {
      c.name = std::string(r.CString());
      r.Int32();  // table OID
      r.Int16();  // column number
      c.type_oid = static_cast<uint32_t>(r.Int32());
      r.Int16();  // type size
      r.Int32();  // type modifier
      c.format = r.Int16();
      if (!r.ok()) return Protocol("malformed RowDescription message");
    }
    columns = std::move(cols);
    return {};
  }

  base::Status ParseDataRow(std::string_view body) {
    wire::BodyReader r(body);
    int16_t n = r.Int16();
    if (!r.ok() || n < 0 || static_cast<size_t>(n) != columns.size()) {
      return Protocol("DataRow has " + std::to_string(n) + " columns but the result has " +
                      std::to_string(columns.size()));
    }
    cells.resize(n);
    for (auto& cell : cells) {
      int32_t len = r.Int32();
      if (!r.ok() || len < -1) return Protocol("malformed DataRow message");
      cell.first = static_cast<int32_t>(r.offset());
      cell.second = len;
      if (len > 0) r.Bytes(static_cast<size_t>(len));
      if (!r.ok()) return Protocol("malformed DataRow message");
    }
    row = body;
    return {};
  }

  void ResetStatement() {
    have_held = false;
    skipping = false;
    statement_error.reset();
    columns.clear();
    cells.clear();
    row = {};
  }

  base::Status StartSimple(std::string_view sql) {
    writer.Begin('Q');
    writer.CString(sql);
    writer.End();
    if (auto st = Send(); !st.ok()) return st;
    in_statement = true;
    extended = false;
    for (;;) {
      auto m = RecvReply();
      if (!m.ok()) return m.error();
      switch (m->type) {
        case 'T':
          return ParseRowDescription(m->body);
        case 'C':
        case 'I':
          break;
        case 'D':
          return Protocol("unexpected DataRow in simple query execution");
        case 'E':
          if (!statement_error) statement_error = ToError(ParseServerError(m->body));
          break;
        case 'Z': {
          if (auto st = ReadyForQuery(m->body); !st.ok()) return st;
          if (statement_error) {
            base::Error e = std::move(*statement_error);
            statement_error.reset();
            return e;
          }
          return {};
        }
        default:
          return Protocol("unknown response for simple query: " + GoQuoteByte(m->type));
      }
    }
  }

  base::Status StartExtended(std::string_view sql,
                             const std::vector<std::optional<std::string>>& args) {
    if (args.size() > 65535) {
      return Pq("got " + std::to_string(args.size()) +
                " parameters but PostgreSQL only supports 65535 parameters");
    }
    writer.Begin('P');
    writer.CString("");
    writer.CString(sql);
    writer.Int16(0);
    writer.End();
    writer.Begin('D');
    writer.Byte('S');
    writer.CString("");
    writer.End();
    writer.Begin('S');
    writer.End();
    VELMORA_LOG(log, LogLevel::kDebug, "FE=> prepareTo", Fields({{"stmtName", ""}}));
    if (auto st = Send(); !st.ok()) return st;
    in_statement = true;
    extended = true;

    auto m = RecvReply();
    if (!m.ok()) return m.error();
    if (m->type == 'E') return FailWithServerError(m->body);
    if (m->type != '1') return Protocol("unexpected Parse response " + GoQuoteByte(m->type));

    m = RecvReply();
    if (!m.ok()) return m.error();
    if (m->type == 'E') return FailWithServerError(m->body);
    if (m->type != 't') {
      return Protocol("unexpected Describe statement response " + GoQuoteByte(m->type));
    }
    std::vector<uint32_t> param_types;
    {
      wire::BodyReader r(m->body);
      int16_t n = r.Int16();
      if (!r.ok() || n < 0) return Protocol("malformed ParameterDescription message");
      for (int16_t i = 0; i < n; ++i) param_types.push_back(static_cast<uint32_t>(r.Int32()));
      if (!r.ok()) return Protocol("malformed ParameterDescription message");
    }

    m = RecvReply();
    if (!m.ok()) return m.error();
    if (m->type == 'E') return FailWithServerError(m->body);
    if (m->type == 'T') {
      if (auto st = ParseRowDescription(m->body); !st.ok()) return st;
    } else if (m->type != 'n') {
      return Protocol("unexpected Describe statement response " + GoQuoteByte(m->type));
    }

    m = RecvReply();
    if (!m.ok()) return m.error();
    if (m->type == 'E') return FailWithServerError(m->body);
    if (m->type != 'Z') {
      return Protocol("unexpected Describe statement response " + GoQuoteByte(m->type));
    }
    if (auto st = ReadyForQuery(m->body); !st.ok()) return st;

    if (log && log->Enabled(LogLevel::kDebug)) {
      std::vector<std::string> types, names;
      for (uint32_t t : param_types) types.push_back(TypeName(t));
      for (const auto& c : columns) names.push_back(c.name);
      LogFields f{{"paramTypes", Join(types)}};
      if (!names.empty()) f.emplace_back("colNames", Join(names));
      VELMORA_LOG(log, LogLevel::kDebug, "<=BE prepareTo", Fields(std::move(f)));
    }

    if (args.size() != param_types.size()) {
      return Pq("got " + std::to_string(args.size()) + " parameters but the statement requires " +
                std::to_string(param_types.size()));
    }

    size_t binary = 0;
    for (auto& c : columns) {
      c.format = IsBinaryResultType(c.type_oid) ? 1 : 0;
      binary += c.format;
    }
    writer.Begin('B');
    writer.CString("");
    writer.CString("");
    writer.Int16(0);
    writer.Int16(static_cast<int16_t>(args.size()));
    for (const auto& a : args) {
      if (!a) {
        writer.Int32(-1);
      } else {
        writer.Int32(static_cast<int32_t>(a->size()));
        writer.Bytes(*a);
      }
    }
    if (binary == 0) {
      writer.Int16(0);
    } else if (binary == columns.size()) {
      writer.Int16(1);
      writer.Int16(1);
    } else {
      writer.Int16(static_cast<int16_t>(columns.size()));
      for (const auto& c : columns) writer.Int16(c.format);
    }
    writer.End();
    writer.Begin('E');
    writer.CString("");
    writer.Int32(0);
    writer.End();
    writer.Begin('S');
    writer.End();
    if (auto st = Send(); !st.ok()) return st;
    in_statement = true;

    m = RecvReply();
    if (!m.ok()) return m.error();
    if (m->type == 'E') return FailWithServerError(m->body);
    if (m->type != '2') return Protocol("unexpected Bind response " + GoQuoteByte(m->type));

    m = RecvReply();
    if (!m.ok()) return m.error();
    switch (m->type) {
      case 'C':
      case 'D':
      case 'I':
        held = *m;
        have_held = true;
        return {};
      case 'E':
        return FailWithServerError(m->body);
      default:
        return Protocol("unexpected message during extended query execution: " +
                        GoQuoteByte(m->type));
    }
  }

  base::Result<bool> NextRow() {
    while (in_statement) {
      wire::Message m;
      if (have_held) {
        m = held;
        have_held = false;
      } else {
        auto r = RecvReply();
        if (!r.ok()) return r.error();
        m = *r;
      }
      switch (m.type) {
        case 'D':
          if (skipping) break;
          if (auto st = ParseDataRow(m.body); !st.ok()) return st.error();
          return true;
        case 'C':
        case 'I':
          break;
        case 'T':
          // A further result set of a multi-statement text: only the first one is delivered.
          skipping = true;
          break;
        case 'E':
          if (!statement_error) statement_error = ToError(ParseServerError(m.body));
          break;
        case 'Z':
          if (auto st = ReadyForQuery(m.body); !st.ok()) return st.error();
          break;
        default:
          return Protocol((extended ? "unexpected message during extended query execution: "
                                    : "unknown response for simple query: ") +
                          GoQuoteByte(m.type));
      }
    }
    row = {};
    if (statement_error) {
      base::Error e = std::move(*statement_error);
      statement_error.reset();
      return e;
    }
    return false;
  }
};

// ---- Conn ----

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() {
  Close();
}

base::Result<std::unique_ptr<Conn>> Conn::LogIn(std::unique_ptr<Stream> stream,
                                                const LoginParams& params) {
  auto conn = std::make_unique<Conn>(std::make_unique<Impl>(std::move(stream), params));
  if (auto st = conn->impl_->Startup(params); !st.ok()) {
    // Nothing more is said to a server that did not let us in.
    conn->impl_->closed = true;
    conn->impl_->stream->Close();
    return st.error();
  }
  return conn;
}

base::Status Conn::Start(std::string_view sql,
                         const std::vector<std::optional<std::string>>* args) {
  Impl& d = *impl_;
  if (d.closed || d.broken) return BadConn("driver: bad connection");
  if (d.in_statement) {
    if (auto st = Finish(); !st.ok() && d.broken) return st;
  }
  d.ResetStatement();
  return args ? d.StartExtended(sql, *args) : d.StartSimple(sql);
}

const std::vector<Column>& Conn::columns() const {
  return impl_->columns;
}

base::Result<bool> Conn::NextRow() {
  return impl_->NextRow();
}

std::optional<std::string_view> Conn::Raw(size_t i) const {
  const Impl& d = *impl_;
  if (i >= d.cells.size() || d.row.empty() || d.cells[i].second < 0) return std::nullopt;
  return d.row.substr(d.cells[i].first, d.cells[i].second);
}

base::Result<Value> Conn::Decode(size_t i) const {
  const Impl& d = *impl_;
  if (i >= d.cells.size() || d.row.empty()) return Pq("no current row");
  auto raw = Raw(i);
  if (!raw) return Value();
  return DecodeValue(*raw, d.columns[i].type_oid, d.columns[i].format, d.time_zone.get());
}

base::Status Conn::Finish() {
  Impl& d = *impl_;
  // A broken connection has already reported its failure and is read no further.
  if (d.broken) return {};
  while (d.in_statement) {
    auto r = d.NextRow();
    if (!r.ok()) {
      if (d.broken) return r.error();
      // A server error still lets the reading go on to ReadyForQuery.
      if (d.in_statement) continue;
      return r.error();
    }
  }
  if (d.statement_error) {
    base::Error e = std::move(*d.statement_error);
    d.statement_error.reset();
    return e;
  }
  return {};
}

base::Result<std::optional<std::string>> Conn::QueryFirstValue(std::string_view sql) {
  if (auto st = Start(sql); !st.ok()) return st.error();
  auto r = NextRow();
  if (!r.ok()) return r.error();
  if (!*r) return base::Error("sql: no rows in result set");
  if (impl_->columns.empty()) {
    (void)Finish();
    return Pq("statement returned no columns");
  }
  std::optional<std::string> value;
  if (auto raw = Raw(0)) value = std::string(*raw);
  if (auto st = Finish(); !st.ok()) return st.error();
  return value;
}

base::Status Conn::Ping() {
  auto fail = [&](const base::Error& cause) -> base::Status {
    // The deadline is no fault of the connection: the cancel that followed decided its fate.
    if (base::IsDeadlineExceeded(cause)) return cause;
    impl_->broken = true;
    base::Error e = BadConn("driver: bad connection");
    e.cause = std::make_shared<const base::Error>(cause);
    return e;
  };
  if (auto st = Start(";"); !st.ok()) return fail(st.error());
  if (auto st = Finish(); !st.ok()) return fail(st.error());
  return {};
}

base::Status Conn::Terminate() {
  Impl& d = *impl_;
  if (d.closed) return {};
  d.closed = true;
  if (d.broken) {
    // The exchange is out of step: say nothing more, just hang up.
    d.stream->Close();
    return {};
  }
  d.writer.Clear();
  d.writer.Begin('X');
  d.writer.End();
  // Closing never waits on a peer that stopped reading.
  d.stream->SetDeadline(base::Deadline::After(kCancelGrace));
  auto st = d.stream->WriteAll(d.writer.data().data(), d.writer.data().size());
  d.writer.Clear();
  d.stream->Close();
  return st;
}

void Conn::Close() {
  (void)Terminate();
}

void Conn::SetDeadline(const base::Deadline& deadline) {
  impl_->stream->SetDeadline(deadline);
}

void Conn::SetCancelTarget(const Attempt& attempt) {
  impl_->cancel_target = attempt;
}

bool Conn::broken() const {
  return impl_->broken;
}
void Conn::MarkBroken() {
  impl_->broken = true;
}
int32_t Conn::backend_pid() const {
  return impl_->pid;
}
int32_t Conn::backend_secret_key() const {
  return impl_->secret_key;
}
char Conn::tx_status() const {
  return impl_->tx_status;
}
const std::string& Conn::client_encoding() const {
  return impl_->client_encoding;
}
const std::string& Conn::server_encoding() const {
  return impl_->server_encoding;
}
const Location* Conn::time_zone() const {
  return impl_->time_zone.get();
}

}  // namespace velmora
