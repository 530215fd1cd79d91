// What the benchmarks of whole scrapes share: a PostgreSQL cluster that grows to the table count
// a benchmark asks for, the statements of one scrape captured from the server's statement log as
// a pgbench script (the SQL floor), and the real program serving the cluster over HTTP.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/memory.h"
#include "expo/encode.h"
#include "expo/family_builder.h"
#include "expo/handler.h"
#include "expo/registry.h"
#include "expo/shared_gather.h"
#include "exporter/registry.h"
#include "metrics/velmora_exporter.h"
#include "rig/pg_cluster.h"
#include "rig/process.h"

namespace bench_rig {

inline constexpr const char* kApp = "vx_bench";

// The server settings of the benchmarks' cluster; the statement log's lines start with the
// session's application name between @@@ marks.
inline rig::PgOptions BenchOptions() {
  rig::PgOptions o;
  o.conf = {"autovacuum = off",
            "logging_collector = on",
            "log_directory = 'log'",
            "log_filename = 'bench.log'",
            "log_line_prefix = '@@@%a@@@ '",
            "max_locks_per_transaction = 256"};
  return o;
}

inline rig::PgCluster* Cluster() {
  static std::unique_ptr<rig::PgCluster> cluster = rig::PgCluster::Start(BenchOptions());
  return cluster.get();
}

// Creates the ordinary tables bench_t<from> .. bench_t<to - 1> in `db`, each with a primary key
// and one row, 500 to a transaction.
inline void CreateTables(rig::PgCluster& c, int from, int to, const std::string& db = "postgres") {
  while (from < to) {
    int upto = std::min(to, from + 500);
    std::string ddl = "BEGIN;";
    for (int i = from; i < upto; ++i) {
      std::string t = "bench_t" + std::to_string(i);
      ddl += "CREATE TABLE " + t + " (id int PRIMARY KEY, v text); INSERT INTO " + t +
             " VALUES (1, 'x');";
    }
    ddl += "COMMIT;";
    c.Psql(ddl, db);
    from = upto;
  }
}

// Grows the table set to `n` ordinary tables, each with a primary key and one row.
inline int g_tables = 0;
inline void EnsureTables(rig::PgCluster& c, int n) {
  if (g_tables < n) {
    CreateTables(c, g_tables, n);
    g_tables = n;
  }
  c.Psql("ANALYZE");
}

inline std::shared_ptr<velmora::DB> OpenDB(rig::PgCluster& c) {
  auto db = velmora::DB::Open("velmora", c.Dsn("postgres") + " application_name=" + kApp);
  if (!db.ok()) return nullptr;
  return std::move(db).value();
}

struct Service {
  std::shared_ptr<exporter::Registry> registry = std::make_shared<exporter::Registry>();
  expo::Registry metrics;
  // With `databases`, each scrape also reads the databases chosen.
  explicit Service(std::shared_ptr<velmora::DB> db,
                   std::optional<metrics::DatabaseChoice> databases = std::nullopt) {
    base::TuneAllocator();  // as the program does
    registry->Register(std::make_shared<metrics::VelmoraExporter>(
        areas::AreaContext{db, "bench", "uri"}, metrics::VelmoraExporter::Clock(),
        metrics::SelfMetrics(), false, std::vector<const areas::Declared*>(),
        std::move(databases)));
    exporter::RegisterPrometheus(registry, metrics);
  }
  size_t Scrape() { return expo::ServeMetrics(metrics, "", "").body.size(); }
  // As the service scrapes: a deadline, through the gathering that overlapping scrapes share.
  size_t ScrapeShared() {
    auto g = shared.Gather(base::Deadline::After(std::chrono::seconds(60)));
    auto reply = expo::StreamReply(g.gathering, "", "");
    size_t n = reply.body.size();
    if (reply.stream) {
      reply.stream([&n](std::string& piece) {
        n += piece.size();
        piece.clear();
        return true;
      });
    }
    return n;
  }
  expo::SharedGatherer shared{
      std::shared_ptr<const expo::Registry>(std::shared_ptr<const expo::Registry>(), &metrics),
      std::chrono::milliseconds(400)};
  // The three stages of a scrape one by one, each timed into `ms`: the nine areas (samples
  // kept), checking and sorting them into families, text encoding; then the areas' CPU time.
  size_t Stages(double ms[4]) {
    struct Keeping : expo::SampleSink {
      void Send(expo::Sample s) override { v.push_back(std::move(s)); }
      std::vector<expo::Sample> v;
    } sink;
    auto cpu_ms = [] {
      timespec ts;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    };
    const double c0 = cpu_ms();
    auto t0 = std::chrono::steady_clock::now();
    registry->Collect(sink);
    auto t1 = std::chrono::steady_clock::now();
    ms[3] += cpu_ms() - c0;
    size_t n = sink.v.size();
    std::vector<std::string> errors;
    auto families = expo::BuildFamilies(std::move(sink.v), errors);
    auto t2 = std::chrono::steady_clock::now();
    std::string out;
    expo::EncodeText(families, out);
    auto t3 = std::chrono::steady_clock::now();
    ms[0] += std::chrono::duration<double, std::milli>(t1 - t0).count();
    ms[1] += std::chrono::duration<double, std::milli>(t2 - t1).count();
    ms[2] += std::chrono::duration<double, std::milli>(t3 - t2).count();
    return n;
  }
};

inline bool WaitForSetting(rig::PgCluster& c, const std::string& value) {
  return rig::Process::WaitFor([&] { return c.Psql("SHOW log_statement") == value; },
                               std::chrono::seconds(20));
}

// A statement the server logged for a session named kApp: what its line prefix held after the
// application name (up to the next @@@ mark; empty for BenchOptions' prefix) and its text.
// `bound`: sent with parameters (logged as an execute), whose values the text does not hold.
struct Logged {
  std::string prefix;
  std::string sql;
  bool bound = false;
};

// Has a psql session log a statement naming `name` and waits for it to reach the log file at
// `path`: what any session logged before it is then there too, for the server writes its
// messages in the order they came. Where the line ends; 0 when it did not come.
inline size_t LogMark(rig::PgCluster& c, const std::string& path, size_t from,
                      const std::string& name) {
  c.Psql("SELECT '" + name + "'");
  size_t end = 0;
  rig::Process::WaitFor(
      [&] {
        std::ifstream in(path);
        in.seekg(static_cast<std::streamoff>(from));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = text.find("'" + name + "'");
        const size_t eol = at == text.npos ? text.npos : text.find('\n', at);
        if (eol == text.npos) return false;
        end = from + eol + 1;
        return true;
      },
      std::chrono::seconds(20));
  return end;
}

// The statements the server logged while `work` ran, in the log's order; none when the log
// could not be switched on. `warm`, when given, runs first with the log on, not captured: the
// sessions it opens log what they are sent from their start.
inline std::vector<Logged> StatementsLoggedBy(rig::PgCluster& c, const std::function<void()>& work,
                                              const std::function<void()>& warm = nullptr) {
  std::string log_path = c.data_dir() + "/log/bench.log";
  c.Psql("ALTER SYSTEM SET log_statement = 'all'");
  c.Psql("SELECT pg_reload_conf()");
  if (!WaitForSetting(c, "all")) return {};
  const size_t before = std::filesystem::file_size(log_path);
  if (warm) warm();
  const size_t from = LogMark(c, log_path, before, "vx-bench-capture-from");
  if (from > 0) work();
  const size_t to = from > 0 ? LogMark(c, log_path, from, "vx-bench-capture-to") : 0;
  c.Psql("ALTER SYSTEM SET log_statement = 'none'");
  c.Psql("SELECT pg_reload_conf()");
  WaitForSetting(c, "none");
  if (to == 0) return {};

  std::string text(to - from, '\0');
  {
    std::ifstream file(log_path);
    file.seekg(static_cast<std::streamoff>(from));
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(file.gcount()));
  }
  std::istringstream in(text);
  std::vector<Logged> out;
  std::string line;
  Logged current;
  const std::string mark = std::string("@@@") + kApp + "@@@";
  const std::string statement = " LOG:  statement: ";
  const std::string execute = " LOG:  execute ";
  auto flush = [&] {
    std::string& sql = current.sql;
    while (!sql.empty() && (sql.back() == ';' || sql.back() == ' ')) sql.pop_back();
    if (!sql.empty()) out.push_back(std::move(current));
    current = Logged();
  };
  bool in_statement = false;
  while (std::getline(in, line)) {
    const size_t at = line.rfind(mark, 0) == 0 ? line.find(" LOG:  ", mark.size()) : line.npos;
    const bool is_statement = at != line.npos && line.compare(at, statement.size(), statement) == 0;
    const bool is_execute = at != line.npos && line.compare(at, execute.size(), execute) == 0;
    if (is_statement || is_execute) {
      flush();
      current.prefix = line.substr(mark.size(), at - mark.size());
      if (size_t end = current.prefix.find("@@@"); end != current.prefix.npos) {
        current.prefix.resize(end);
      }
      if (is_statement) {
        current.sql = line.substr(at + statement.size());
      } else {  // execute <name>: text
        const size_t colon = line.find(": ", at + execute.size());
        current.sql = colon == line.npos ? line.substr(at) : line.substr(colon + 2);
        current.bound = true;
      }
      in_statement = true;
    } else if (in_statement && !line.empty() && line[0] == '\t') {
      current.sql += "\n" + line.substr(1);  // continuation lines of a multi-line statement
    } else {
      flush();
      in_statement = false;
    }
  }
  flush();
  return out;
}

// The statements of one scrape as the server logged them, as a pgbench script.
inline std::string CaptureStatements(rig::PgCluster& c) {
  auto logged = StatementsLoggedBy(c, [&c] {
    Service s(OpenDB(c));  // fresh backends read the new setting
    s.Scrape();
  });
  std::string script;
  for (const Logged& l : logged) {
    if (!l.bound) script += l.sql + ";\n";
  }
  return script;
}

// Milliseconds of one run of the script at `path` by pgbench over one TCP connection, as the
// exporter connects. A fresh backend first loads its catalog caches (slow with many tables) while
// the exporter's pooled connection is warm, so pgbench runs it `warm + 1` times and the last
// run, taken from its transaction log, counts.
inline double FloorMs(rig::PgCluster& c, const std::string& path, int warm) {
  rig::TempDir logs;
  auto r =
      rig::RunCommand({std::string(rig::kPgBin) + "pgbench", "-n", "-f", path, "-t",
                       std::to_string(warm + 1), "-l", "--log-prefix=" + logs.File("tx"), "-h",
                       "127.0.0.1", "-p", std::to_string(c.port()), "-U", "postgres", "postgres"});
  if (r.status != 0) {
    std::fprintf(stderr, "pgbench failed: %s %s\n", r.out.c_str(), r.err.c_str());
    return 0;
  }
  // One line per transaction: client, transaction number, microseconds, ...
  for (const auto& e : std::filesystem::directory_iterator(logs.path())) {
    std::ifstream in(e.path());
    std::string line, last;
    while (std::getline(in, line)) {
      if (!line.empty()) last = line;
    }
    long client = 0, tx = 0, us = 0;
    if (std::sscanf(last.c_str(), "%ld %ld %ld", &client, &tx, &us) == 3) return us / 1000.0;
  }
  return 0;
}

inline std::string ProgramPath() {
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "src" / "velmora_exporter").string();
}

inline double RssMb(pid_t pid, const char* key = "VmRSS:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// `program` serving the cluster on a port of its own, until it goes.
struct Program {
  // `extra_yaml`: more top-level keys; `up`: whether the program answers on its port; `env`:
  // added to its environment.
  // `dbname`: the database it connects to.
  Program(rig::PgCluster& c, const std::string& program, const std::string& extra_yaml = "",
          std::function<bool(int port)> up = nullptr, std::map<std::string, std::string> env = {},
          const std::string& dbname = "postgres") {
    std::string cfg = dir.Write(
        "c.yaml", extra_yaml + "log:\n  level: info\n  log_path: " + dir.File("x.log") +
                      "\naddress: 127.0.0.1\nport: " + std::to_string(port) +
                      "\ninstances:\n  - name: bench\n    connection:\n      host: 127.0.0.1\n"
                      "      port: " +
                      std::to_string(c.port()) + "\n      user: postgres\n      dbname: " + dbname +
                      "\n      sslmode: disable\n");
    proc = std::make_unique<rig::Process>(
        rig::Process::Options{{program, "--config=" + cfg}, std::move(env), dir.path(), {}});
    if (!up) up = [](int p) { return rig::HttpGet(p, "/").ok; };
    ready = rig::Process::WaitFor([&] { return up(port); }, std::chrono::seconds(30));
  }
  ~Program() { proc->Stop(); }
  rig::TempDir dir;
  int port = rig::FreePort();
  std::unique_ptr<rig::Process> proc;
  bool ready = false;
};

// The program over a cluster with state.range(0) tables; null (and the benchmark skipped) when
// either does not start.
inline std::unique_ptr<Program> StartProgram(benchmark::State& state) {
  auto* c = Cluster();
  if (!c) {
    state.SkipWithError("no cluster");
    return nullptr;
  }
  EnsureTables(*c, static_cast<int>(state.range(0)));
  auto program = std::make_unique<Program>(*c, ProgramPath());
  if (!program->ready) {
    state.SkipWithError("program did not start");
    return nullptr;
  }
  return program;
}

}  // namespace bench_rig
