#include "velmora/connect.h"

#include <map>

#include "velmora/conn_config.h"
#include "velmora/dial.h"
#include "velmora/errors.h"
#include "velmora/host_lookup.h"
#include "velmora/server_error.h"
#include "velmora/tls_client.h"

namespace velmora {
namespace {

using base::Error;
using base::Result;
using base::Status;

// "failed to connect to `...`: <message> <reason>"; the reason's kind stays visible to callers (a
// server error, or a broken connection), and its server record with it, through the cause.
Error ConnectError(const ConnConfig& cfg, const std::string& host, uint16_t port,
                   const std::string& message, const Error& reason) {
  Error e = Error::Wrap("failed to connect to `host=" + host + " port=" + std::to_string(port) +
                            " user=" + cfg.user + " database=" + cfg.database + "`: " + message +
                            " " + reason.message,
                        reason);
  e.kind = reason.kind;
  return e;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The check that may reject a server after log-in, by target_session_attrs.
Status CheckSessionAttrs(Conn& conn, const ConnConfig& cfg) {
  const std::string& attrs = cfg.target_session_attrs;
  if (attrs != "read-write" && attrs != "read-only" && attrs != "primary" && attrs != "standby") {
    return {};
  }
  const DriverLog* log = cfg.log;
  // These entries name the first host of the settings, whichever attempt is running.
  const std::string host = cfg.hosts.front();
  const std::string port = std::to_string(cfg.ports.front());
  const std::string pid = std::to_string(conn.backend_pid());
  const bool transaction_check = attrs == "read-write" || attrs == "read-only";
  const std::string sql =
      transaction_check ? "show transaction_read_only" : "select pg_is_in_recovery()";
  VELMORA_LOG(
      log, LogLevel::kDebug,
      transaction_check ? "Check server is transaction_read_only ?" : "check  pg_is_in_recovery",
      LogFields{{"sql", sql},
                {"host", host},
                {"port", port},
                {"target_session_attrs", attrs},
                {"pid", pid}});
  auto value = conn.QueryFirstValue(sql);
  if (!value) {
    VELMORA_LOG(log, LogLevel::kDebug, "err:" + value.error().message, LogFields{{"pid", pid}});
    return value.error();
  }
  if (transaction_check) {
    std::string read_only = value->value_or("");
    VELMORA_LOG(log, LogLevel::kDebug, "Check server is readOnly ?",
                LogFields{{"readOnly", read_only}, {"host", host}, {"port", port}, {"pid", pid}});
    if (attrs == "read-write" && !EqualsIgnoringCase(read_only, "off")) {
      return Error("connection is not read write");
    }
    if (attrs == "read-only" && !EqualsIgnoringCase(read_only, "on")) {
      return Error("connection is not read only");
    }
    return {};
  }
  if (!value->has_value()) return Pq("unexpected NULL from pg_is_in_recovery()");
  const std::string& text = **value;
  bool in_recovery = !text.empty() && (text[0] == 't' || text[0] == '1');
  VELMORA_LOG(log, LogLevel::kDebug, "check pg_is_in_recovery ?",
              LogFields{{"pg_is_in_recovery", in_recovery ? "true" : "false"},
                        {"host", host},
                        {"port", port},
                        {"pid", pid}});
  if (attrs == "primary" && in_recovery) return Error("connection is not primary instance");
  if (attrs == "standby" && !in_recovery) return Error("connection is not standby instance");
  return {};
}

bool StopsTheList(const Error& server_error) {
  const std::string sqlstate = SqlState(server_error);
  return sqlstate == "28P01" || sqlstate == "28000";
}

}  // namespace

Result<std::unique_ptr<Conn>> Connect(const ConnConfig& cfg, const base::Deadline& deadline) {
  const DriverLog* log = cfg.log;
  if (deadline.Expired()) return base::DeadlineExceeded();
  if (cfg.attempts.empty()) {
    return ConnectError(cfg, cfg.hosts.empty() ? "" : cfg.hosts.front(),
                        cfg.ports.empty() ? 0 : cfg.ports.front(), "hostname resolving error",
                        Error("ip addr wasn't found"));
  }

  // Every host is resolved before anything is dialled.
  std::vector<Attempt> expanded;
  std::map<std::string, std::vector<std::string>> resolved;
  for (const Attempt& a : cfg.attempts) {
    if (a.unix_socket()) {
      expanded.push_back(a);
      continue;
    }
    auto it = resolved.find(a.host);
    if (it == resolved.end()) {
      auto addresses = ResolveHost(a.host, deadline);
      if (!addresses) {
        if (base::IsDeadlineExceeded(addresses.error())) return addresses.error();
        return ConnectError(cfg, cfg.hosts.front(), cfg.attempts.front().port,
                            "hostname resolving error", addresses.error());
      }
      it = resolved.emplace(a.host, std::move(*addresses)).first;
    }
    for (const std::string& address : it->second)
      expanded.push_back(Attempt{address, a.port, a.tls});
  }
  if (expanded.empty()) {
    return ConnectError(cfg, cfg.hosts.front(), cfg.attempts.front().port,
                        "hostname resolving error", Error("ip addr wasn't found"));
  }

  const LoginParams params = cfg.MakeLoginParams();
  Error last;
  for (const Attempt& a : expanded) {
    const std::string port = std::to_string(a.port);
    VELMORA_LOG(log, LogLevel::kInfo, "dialing server",
                LogFields{{"host", a.host}, {"port", port}});
    auto fail = [&](Error e) {
      VELMORA_LOG(log, LogLevel::kDebug, e.message, LogFields{{"host", a.host}, {"port", port}});
      last = std::move(e);
    };

    auto stream = Dial(a, cfg.connect_timeout, deadline);
    if (!stream) {
      if (base::IsDeadlineExceeded(stream.error())) return stream.error();
      fail(ConnectError(cfg, a.host, a.port, "dial error", stream.error()));
      continue;
    }
    if (a.tls) {
      auto secured = StartTls(std::move(*stream), *a.tls);
      if (!secured) {
        if (base::IsDeadlineExceeded(secured.error())) return secured.error();
        fail(ConnectError(cfg, a.host, a.port, "tls error", secured.error()));
        continue;
      }
      stream = std::move(secured);
    }

    auto conn = Conn::LogIn(std::move(*stream), params);
    Status checked;
    if (conn) {
      (*conn)->SetCancelTarget(a);
      checked = CheckSessionAttrs(**conn, cfg);
      if (!checked) (*conn)->Close();
    }
    if (!conn || !checked) {
      const Error& err = conn ? checked.error() : conn.error();
      if (base::IsDeadlineExceeded(err)) return err;
      if (IsServerError(err)) {
        Error wrapped = ConnectError(cfg, a.host, a.port, "server error", err);
        if (StopsTheList(err)) return wrapped;
        fail(std::move(wrapped));
      } else {
        fail(err);
      }
      continue;
    }

    VELMORA_LOG(
        log, LogLevel::kDebug, "find instance",
        LogFields{
            {"host", a.host}, {"port", port}, {"pid", std::to_string((*conn)->backend_pid())}});
    return std::move(*conn);
  }
  return last;
}

}  // namespace velmora
