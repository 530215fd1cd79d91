// The collectors files: what a good one gives, and each fault refused with the file, the line and
// the problem, through the start-up's own reading of the configuration.
#include "exporter/collectors_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "exporter/config.h"
#include "rig/process.h"

namespace exporter {
namespace {

using namespace std::chrono_literals;
using Usage = areas::CollectorColumn::Usage;

struct File {
  std::string name;  // under the test's folder; a folder of its own is made first
  std::string text;
  // The default is writable by the owner alone, as an accepted file must be: the cases with 0664
  // and 0602 are refused for their group and other write bits.
  mode_t mode = 0644;
};

// Writes the files (with their modes) and the configuration file beside them, whose collectors
// key is `collectors` (empty: the files, in order); returns the configuration file's path.
std::string WriteConfig(const rig::TempDir& dir, const std::vector<File>& files,
                        const std::string& collectors) {
  for (const File& f : files) {
    // mkdir makes one level, so a name may have one new folder: d/c.yaml makes d. Its result is
    // not checked because files can share a folder; conf.d/a.yaml finds conf.d already made for
    // conf.d/b.yaml.
    if (const auto slash = f.name.rfind('/'); slash != std::string::npos) {
      ::mkdir(dir.File(f.name.substr(0, slash)).c_str(), 0755);
    }
    const std::string path = dir.Write(f.name, f.text);
    // The mode is set by chmod after the write because the umask would take bits from a mode given
    // at creation: 0664 under umask 022 would become 0644 and the group-writable case would lose
    // its fault. It is EXPECT and not ASSERT because ASSERT does a plain return, which a function
    // returning a string cannot hold.
    EXPECT_EQ(::chmod(path.c_str(), f.mode), 0) << path;
  }
  std::string key = collectors;
  // The first name gets the opening bracket because key is still empty, later ones a comma: a.yaml
  // and c.yaml give [a.yaml, c.yaml]. A case with no files must give collectors itself, as the
  // missing path does, or the key would be a lone closing bracket.
  if (key.empty()) {
    for (const File& f : files) key += (key.empty() ? "[" : ", ") + f.name;
    key += "]";
  }
  return dir.Write("exporter.yaml", "port: 9187\ncollectors: " + key + "\n");
}

// The start-up's reading of the configuration file at `path`: its service keys, collectors
// included.
base::Result<ServiceOptions> StartupOptions(const std::string& path) {
  // The command line takes a pointer to the path, so this copy has to live until LoadStartupConfig
  // has returned.
  std::string config_path = path;
  CommandLine cl;
  cl.config.config_path = &config_path;
  return LoadStartupConfig(cl).options;
}

// Replaces each occurrence, which the size cap message needs as it holds DIR twice. The search
// goes on after the inserted text, so a path that itself contains DIR is not replaced again and
// the loop ends. from must not be empty, since an empty pattern matches at any position and the
// loop would never finish.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A collectors file of one collector `c`: the entry's keys after its name, indented by four.
std::string One(const std::string& keys) {
  return "collectors:\n  - name: c\n" + keys;
}
const std::string kGauge =
    "    query: SELECT 1 AS v\n    metrics:\n      - {column: v, usage: gauge}\n";

// Valid YAML, only too long: a key and 5 MiB of comment lines.
std::string FiveMiB() {
  // Each added line is 80 bytes (2, 77 and the newline). With the 15 bytes of the first line,
  // 65536 of them are needed to reach 5242880, giving 5242895 bytes, well above the 4194304 of the
  // expected error.
  std::string s = "collectors: []\n";
  const std::string line = "# " + std::string(77, '-') + "\n";
  while (s.size() < (size_t{5} << 20)) s += line;
  return s;
}

TEST(CollectorsFile, EachFaultIsRefusedNamingTheFileAndLine) {
  struct Case {
    std::string name;
    std::vector<File> files;
    std::string collectors;  // the key's value; empty: the files, in order
    std::string error;       // DIR: the test's folder
  };
  // DIR cannot be filled in here, as the folder is made anew for each case; the loop below puts
  // the real path in. Cases whose fault lies in the collectors key or a folder spell out their own
  // start.
  const std::string f = "collectors file DIR/c.yaml: ";
  // Some cases hold a second fault, so the order of the checks counts too: those on overlapping
  // versions have no metrics, yet the overlap is what is reported. Ranges include min_version and
  // exclude max_version, with 0 for a min_version left out: 90000 up to 130000 and 0 up to 100000
  // share 90000 to 99999 and are refused, and 100000 up to 100000 is empty. A column without a
  // name gets the collector's name in front, so reads becomes c_reads and lacks _total.
  const std::vector<Case> cases = {
      {"unparsable YAML",
       {{"c.yaml", "collectors:\n  - name: a\n bad: 1\n"}},
       "",
       f + "line 3: did not find expected key"},
      {"not a mapping",
       {{"c.yaml", "- name: a\n"}},
       "",
       f + "line 1: the file must be a mapping of keys"},
      {"no collectors key", {{"c.yaml", "# nothing\n"}}, "", f + "line 1: no collectors key"},
      {"collectors not a list",
       {{"c.yaml", "collectors:\n  name: a\n"}},
       "",
       f + "line 2: collectors must be a list of collectors"},
      {"unknown key at the top level",
       {{"c.yaml", "collectors: []\ncolectors: []\n"}},
       "",
       f + "line 2: unknown key \"colectors\" in the file (the keys are collectors)"},
      {"unknown key of an entry",
       {{"c.yaml", One(kGauge + "    interval: 5s\n")}},
       "",
       f + "line 6: unknown key \"interval\" in a collector (the keys are name, query, queries, "
           "predicate, scope, min_interval, timeout, max_series, metrics)"},
      {"unknown key of a metric",
       {{"c.yaml", One("    query: SELECT 1\n    metrics:\n      - column: v\n"
                       "        usage: gauge\n        unit: seconds\n")}},
       "",
       f + "line 7: unknown key \"unit\" in a metric (the keys are column, usage, name, help)"},
      {"unknown key of a query",
       {{"c.yaml", One("    queries:\n      - {query: SELECT 1, since: 1}\n    metrics: []\n")}},
       "",
       f + "line 4: unknown key \"since\" in a query (the keys are min_version, max_version, "
           "query)"},
      {"a key given twice",
       {{"c.yaml", One(kGauge + "    query: SELECT 2\n")}},
       "",
       f + "line 6: key \"query\" given twice"},
      {"missing name",
       {{"c.yaml", "collectors:\n  - query: SELECT 1\n"}},
       "",
       f + "line 2: a collector without a name"},
      {"bad name",
       {{"c.yaml", "collectors:\n  - name: Lag-Seconds\n" + kGauge}},
       "",
       f + "line 2: invalid collector name \"Lag-Seconds\": it must match ^[a-z_][a-z0-9_]*$"},
      {"name of a built-in area",
       {{"c.yaml", "collectors:\n  - name: wal\n" + kGauge}},
       "",
       f + "line 2: collector name \"wal\" is taken by the built-in area wal"},
      {"name taken in another file",
       {{"a.yaml", "collectors:\n  - name: lag\n" + kGauge},
        {"c.yaml", "collectors:\n  - name: other\n" + kGauge + "  - name: lag\n" + kGauge}},
       "",
       f + "line 6: collector name \"lag\" is taken by the collector lag (DIR/a.yaml line 2)"},
      {"query and queries both",
       {{"c.yaml", One("    query: SELECT 1\n    queries:\n      - query: SELECT 2\n")}},
       "",
       f + "line 5: collector \"c\" gives both query and queries (give one)"},
      {"no query",
       {{"c.yaml", One("    metrics:\n      - {column: v, usage: gauge}\n")}},
       "",
       f + "line 2: collector \"c\" has no query (give query or queries)"},
      {"empty statement",
       {{"c.yaml", One("    query: \"  \\n\"\n")}},
       "",
       f + "line 3: query is empty"},
      {"empty predicate",
       {{"c.yaml", One(kGauge + "    predicate:\n")}},
       "",
       f + "line 6: predicate is empty"},
      {"overlapping ranges",
       {{"c.yaml", One("    queries:\n"
                       "      - {min_version: 90000, max_version: 130000, query: SELECT 1}\n"
                       "      - {max_version: 100000, query: SELECT 2}\n")}},
       "",
       f + "line 5: versions 0 up to 100000 overlap versions 90000 up to 130000 of the query at "
           "line 4"},
      {"an open range overlapping",
       {{"c.yaml", One("    queries:\n      - {min_version: 150000, query: SELECT 1}\n"
                       "      - {min_version: 160000, max_version: 170000, query: SELECT 2}\n")}},
       "",
       f + "line 5: versions 160000 up to 170000 overlap versions from 150000 on of the query at "
           "line 4"},
      {"an empty range",
       {{"c.yaml", One("    queries:\n"
                       "      - {min_version: 100000, max_version: 100000, query: SELECT 1}\n")}},
       "",
       f + "line 4: min_version 100000 is not below max_version 100000"},
      {"a version that is no number",
       {{"c.yaml", One("    queries:\n      - {min_version: 9.6, query: SELECT 1}\n")}},
       "",
       f + "line 4: invalid value \"9.6\" for key min_version: not a whole number"},
      {"a family equal to pg_up",
       {{"c.yaml", One("    query: SELECT 1\n    metrics:\n"
                       "      - {column: up, usage: gauge, name: pg_up}\n")}},
       "",
       f + "line 5: metric name \"pg_up\" is a family of the built-in area info"},
      {"a family of an extended area",
       {{"c.yaml", One("    query: SELECT 1\n    metrics:\n"
                       "      - {column: up, usage: gauge, name: pg_wal_position_bytes}\n")}},
       "",
       f + "line 5: metric name \"pg_wal_position_bytes\" is a family of the built-in area wal"},
      {"a velmora_exporter_ name",
       {{"c.yaml", One("    query: SELECT 1\n    metrics:\n"
                       "      - {column: v, usage: gauge, name: velmora_exporter_v}\n")}},
       "",
       f + "line 5: metric name \"velmora_exporter_v\" starts with velmora_exporter_, which the "
           "exporter's own metrics use"},
      {"an invalid family name",
       {{"c.yaml", One("    query: SELECT 1\n    metrics:\n"
                       "      - {column: v, usage: gauge, name: 2fast}\n")}},
       "",
       f + "line 5: metric name \"2fast\" is not a valid metric name"},
      {"an invalid default family name",
       {{"c.yaml", One("    query: SELECT 1\n    metrics:\n"
                       "      - {column: rows read, usage: gauge}\n")}},
       "",
       f + "line 5: metric name \"c_rows read\" is not a valid metric name (give the column a "
           "name)"},
      {"a counter without _total",
       {{"c.yaml", One("    query: SELECT 1\n    metrics:\n"
                       "      - {column: reads, usage: counter}\n")}},
       "",
       f + "line 5: counter \"c_reads\" must end in _total"},
      {"an info without _info",
       {{"c.yaml", One("    query: SELECT 1\n    metrics:\n"
                       "      - {column: version, usage: info, name: c_version}\n")}},
       "",
       f + "line 5: info \"c_version\" must end in _info"},
      {"a column named twice",
       {{"c.yaml", One("    query: SELECT 1\n    metrics:\n      - {column: v, usage: gauge}\n"
                       "      - {column: v, usage: discard}\n")}},
       "",
       f + "line 6: column \"v\" is listed twice (first at line 5)"},
      {"two columns, one family",
       {{"c.yaml", One("    query: SELECT 1\n    metrics:\n"
                       "      - {column: a, usage: gauge, name: c_x}\n"
                       "      - {column: b, usage: gauge, name: c_x}\n")}},
       "",
       f + "line 6: metric name \"c_x\" is given to a column at line 5 too"},
      {"a family of another collector",
       {{"a.yaml",
         "collectors:\n  - name: a\n    query: SELECT 1\n    metrics:\n"
         "      - {column: v, usage: gauge, name: shared}\n"},
        {"c.yaml", One("    query: SELECT 1\n    metrics:\n"
                       "      - {column: v, usage: gauge, name: shared}\n")}},
       "",
       f + "line 5: metric name \"shared\" is a family of the collector a (DIR/a.yaml line 2)"},
      {"no usage",
       {{"c.yaml", One("    query: SELECT 1\n    metrics:\n      - {column: v}\n")}},
       "",
       f + "line 5: column \"v\" has no usage (label, gauge, counter, info or discard)"},
      {"an unknown usage",
       {{"c.yaml", One("    query: SELECT 1\n    metrics:\n      - {column: v, usage: sum}\n")}},
       "",
       f + "line 5: invalid value \"sum\" for key usage: must be label, gauge, counter, info or "
           "discard"},
      {"a name for a label",
       {{"c.yaml", One(kGauge + "      - {column: l, usage: label, name: c_l}\n")}},
       "",
       f + "line 6: column \"l\" is a label column, which takes no name"},
      {"a help for a discarded column",
       {{"c.yaml", One(kGauge + "      - column: d\n        usage: discard\n        help: x\n")}},
       "",
       f + "line 8: column \"d\" is a discard column, which takes no help"},
      {"a help that is not UTF-8",
       {{"c.yaml", One("    query: SELECT 1\n    metrics:\n"
                       "      - {column: v, usage: gauge, help: caf\xE9}\n")}},
       "",
       f + "line 5: help of metric \"c_v\" is not valid UTF-8"},
      {"a column that is not UTF-8, in the default help",
       {{"c.yaml", One("    query: SELECT 1\n    metrics:\n"
                       "      - {column: caf\xE9, usage: gauge, name: c_cafe}\n")}},
       "",
       f + "line 5: help of metric \"c_cafe\" is not valid UTF-8"},
      {"no gauge, counter or info",
       {{"c.yaml", One("    query: SELECT 1\n    metrics:\n      - {column: l, usage: label}\n")}},
       "",
       f + "line 5: collector \"c\" has no gauge, counter or info column"},
      {"no metrics",
       {{"c.yaml", One("    query: SELECT 1\n")}},
       "",
       f + "line 2: collector \"c\" has no metrics"},
      {"an empty metrics list",
       {{"c.yaml", One("    query: SELECT 1\n    metrics: []\n")}},
       "",
       f + "line 4: metrics must be a non-empty list of columns"},
      {"label instance",
       {{"c.yaml", One(kGauge + "      - {column: instance, usage: label}\n")}},
       "",
       f + "line 6: label name \"instance\" is one the exporter gives every sample"},
      {"label uri",
       {{"c.yaml", One(kGauge + "      - {column: uri, usage: info}\n")}},
       "",
       f + "line 6: label name \"uri\" is one the exporter gives every sample"},
      {"label __x",
       {{"c.yaml", One(kGauge + "      - {column: __x, usage: label}\n")}},
       "",
       f + "line 6: label name \"__x\" starts with __, which Prometheus reserves"},
      {"an invalid label name",
       {{"c.yaml", One(kGauge + "      - {column: a-b, usage: label}\n")}},
       "",
       f + "line 6: label name \"a-b\" is not a valid label name"},
      {"database under each_database",
       {{"c.yaml", One("    scope: each_database\n" + kGauge +
                       "      - {column: database, usage: label}\n")}},
       "",
       f + "line 7: label name \"database\" is one the exporter gives every sample under scope "
           "each_database"},
      {"an unknown scope",
       {{"c.yaml", One(kGauge + "    scope: cluster\n")}},
       "",
       f + "line 6: invalid value \"cluster\" for key scope: must be instance or each_database"},
      {"a zero interval",
       {{"c.yaml", One(kGauge + "    min_interval: 0s\n")}},
       "",
       f + "line 6: invalid value \"0s\" for key min_interval: must be longer than 0s"},
      {"a timeout that is no duration",
       {{"c.yaml", One(kGauge + "    timeout: soon\n")}},
       "",
       f + "line 6: invalid value \"soon\" for key timeout: not a duration such as 10s, 1m30s or "
           "2m"},
      {"no series allowed",
       {{"c.yaml", One(kGauge + "    max_series: 0\n")}},
       "",
       f + "line 6: invalid value \"0\" for key max_series: must be between 1 and 10000000"},
      {"a group-writable file",
       {{"c.yaml", One(kGauge), 0664}},
       "",
       f + "writable by its group (mode 0664); its statements run with the exporter's "
           "credentials"},
      {"a world-writable file",
       {{"c.yaml", One(kGauge), 0602}},
       "",
       f + "writable by others (mode 0602); its statements run with the exporter's credentials"},
      {"a folder", {{"d/c.yaml", One(kGauge)}}, "[d]", "collectors file DIR/d: not a regular file"},
      {"a missing path",
       {},
       "[gone.yaml]",
       "invalid value \"gone.yaml\" for key collectors: stat DIR/gone.yaml: no such file or "
       "directory"},
      {"an empty glob",
       {{"c.yaml", One(kGauge)}},
       "[\"conf.d/*.yaml\"]",
       "invalid value \"conf.d/*.yaml\" for key collectors: no file matches DIR/conf.d/*.yaml"},
      {"a file over the size cap",
       {{"c.yaml", FiveMiB()}},
       "",
       f + "read DIR/c.yaml: file is larger than 4194304 bytes, the limit for a configuration "
           "file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases reuse names such as c.yaml, so each gets its own folder; a file left from an earlier
    // case could change what a glob or name finds.
    rig::TempDir dir;
    const auto options = StartupOptions(WriteConfig(dir, c.files, c.collectors));
    // A configuration wrongly accepted ends the test here, before error() is asked of a result
    // that has none; later cases are then not run.
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(options.error().message, Replace(c.error, "DIR", dir.path()));
  }
}

// Writes a collector out as text, so that two can be compared, and their difference read, without
// an equality operator on the type. A field added to UserCollector goes unchecked by the good-file
// test until it is written here too. A scope other than kEachDatabase shows as instance, and
// durations as bare counts, which is enough since both sides have the same types.
std::string Show(const areas::UserCollector& s) {
  std::string out = s.name + " " + s.file + ":" + std::to_string(s.line) + " scope=" +
                    (s.scope == areas::Scope::kEachDatabase ? "each_database" : "instance") +
                    " min_interval=" + std::to_string(s.min_interval.count()) +
                    " timeout=" + std::to_string(s.timeout.count()) +
                    " max_series=" + std::to_string(s.max_series) + " predicate=" + s.predicate;
  // The form [min, max) shows that max_version itself is left out: a range ending at 100000 and
  // one starting there meet without sharing a version. Queries appear in stored order, so the text
  // also tells whether they were sorted.
  for (const areas::CollectorQuery& q : s.queries) {
    out += "\n  [" + std::to_string(q.min_version) + ", " + std::to_string(q.max_version) + ") " +
           q.sql;
  }
  for (const areas::CollectorColumn& c : s.columns) {
    out += "\n  " + c.column + " usage=" + std::to_string(static_cast<int>(c.usage)) +
           " name=" + c.name + " help=" + c.help;
  }
  return out;
}

// A collector with the defaults of what it does not name; `file` under the test's folder.
areas::UserCollector MakeCollector(std::string name, std::string file, int line,
                                   std::vector<areas::CollectorQuery> queries,
                                   std::vector<areas::CollectorColumn> columns) {
  // Scope, min_interval, timeout, max_series and predicate keep the values UserCollector starts
  // with, so the first good case requires the loader to give those same values for keys left out
  // of the file.
  areas::UserCollector s;
  s.name = std::move(name);
  s.file = std::move(file);
  // The line of the collector's own entry: the first in a file is at 2, and a2 at 6, after the
  // header line and the four lines of a.
  s.line = line;
  s.queries = std::move(queries);
  s.columns = std::move(columns);
  return s;
}

// Checks what the loader fills in, orders and leaves out, as well as what it copies. Info columns
// get _info added when the default name lacks it: version gives c_version_info, but build_info
// gives c_build_info. The label database is accepted here under the scope instance, though the
// fault cases refuse it under each_database.
TEST(CollectorsFile, GoodFilesGiveTheirCollectors) {
  // Stands for a max_version left out. A plain query is expected as one range from 0 to this
  // value, so it covers the versions below it.
  constexpr int64_t kNoMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name;
    std::vector<File> files;
    std::string collectors;                  // empty: the files, in order
    std::vector<areas::UserCollector> want;  // file: the name under the test's folder
  };
  // In the second case the new query is listed first but expected last, since ranges are sorted
  // from the lowest version. In the glob case conf.d/b.yaml is matched by the pattern and named
  // again, yet b is expected once; a.yaml comes before it although it is written later. skip.yml
  // has no collectors key, so reading it would fail the load, and z.yaml adds nothing with its
  // empty list.
  const std::vector<Case> cases = {
      {"the defaults",
       {{"c.yaml", One(kGauge)}},
       "",
       {MakeCollector("c", "c.yaml", 2, {{0, kNoMax, "SELECT 1 AS v"}},
                      {{"v", Usage::kGauge, "c_v", "Column v of collector c."}})}},
      {"every key given, ranges sorted",
       {{"c.yaml",
         "collectors:\n"
         "  - name: lag\n"
         "    queries:\n"
         "      - {min_version: 100000, query: SELECT 'new'}\n"
         "      - {max_version: 100000, query: SELECT 'old'}\n"
         "    predicate: SELECT pg_is_in_recovery()\n"
         "    scope: each_database\n"
         "    min_interval: 1m30s\n"
         "    timeout: 2s\n"
         "    max_series: 500\n"
         "    metrics:\n"
         "      - {column: slot, usage: label}\n"
         "      - {column: bytes, usage: gauge, name: lag_bytes, help: Bytes behind.}\n"
         "      - {column: resets_total, usage: counter}\n"
         "      - {column: note, usage: discard}\n"}},
       "",
       {[] {
         // A lambda called on the spot, because this collector also sets fields MakeCollector has
         // no parameter for, and they must be assigned before the value enters the const list.
         auto s = MakeCollector("lag", "c.yaml", 2,
                                {{0, 100000, "SELECT 'old'"}, {100000, kNoMax, "SELECT 'new'"}},
                                {{"slot", Usage::kLabel, "", ""},
                                 {"bytes", Usage::kGauge, "lag_bytes", "Bytes behind."},
                                 {"resets_total", Usage::kCounter, "lag_resets_total",
                                  "Column resets_total of collector lag."},
                                 {"note", Usage::kDiscard, "", ""}});
         s.predicate = "SELECT pg_is_in_recovery()";
         s.scope = areas::Scope::kEachDatabase;
         s.min_interval = 90s;
         s.timeout = 2s;
         s.max_series = 500;
         return s;
       }()}},
      {"info names, the label database under instance",
       {{"c.yaml", One("    query: SELECT 1\n    metrics:\n"
                       "      - {column: database, usage: label}\n"
                       "      - {column: version, usage: info}\n"
                       "      - {column: build_info, usage: info}\n"
                       "      - {column: mode, usage: info, name: c_mode_info}\n")}},
       "",
       {MakeCollector(
           "c", "c.yaml", 2, {{0, kNoMax, "SELECT 1"}},
           {{"database", Usage::kLabel, "", ""},
            {"version", Usage::kInfo, "c_version_info", "Column version of collector c."},
            {"build_info", Usage::kInfo, "c_build_info", "Column build_info of collector c."},
            {"mode", Usage::kInfo, "c_mode_info", "Column mode of collector c."}})}},
      {"files of a glob in sorted order, each once, then a named one",
       {{"conf.d/b.yaml", "collectors:\n  - name: b\n" + kGauge},
        {"conf.d/a.yaml", "collectors:\n  - name: a\n" + kGauge + "  - name: a2\n" + kGauge},
        {"conf.d/skip.yml", "not: read\n"},
        {"z.yaml", "collectors: []\n"}},
       "[\"conf.d/*.yaml\", conf.d/b.yaml, z.yaml]",
       {MakeCollector("a", "conf.d/a.yaml", 2, {{0, kNoMax, "SELECT 1 AS v"}},
                      {{"v", Usage::kGauge, "a_v", "Column v of collector a."}}),
        MakeCollector("a2", "conf.d/a.yaml", 6, {{0, kNoMax, "SELECT 1 AS v"}},
                      {{"v", Usage::kGauge, "a2_v", "Column v of collector a2."}}),
        MakeCollector("b", "conf.d/b.yaml", 2, {{0, kNoMax, "SELECT 1 AS v"}},
                      {{"v", Usage::kGauge, "b_v", "Column v of collector b."}})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig::TempDir dir;
    const auto options = StartupOptions(WriteConfig(dir, c.files, c.collectors));
    ASSERT_TRUE(options.ok()) << options.error().message;
    // Joining the collectors of a case into one text also checks their number and order: one
    // missing, extra or out of place makes the strings differ.
    std::string want, got;
    for (areas::UserCollector uc : c.want) {
      // The loader is expected to report the full path, so the case's relative name is placed
      // under this run's folder before comparing.
      uc.file = dir.File(uc.file);
      want += Show(uc) + "\n";
    }
    for (const areas::UserCollector& uc : options->Collectors) got += Show(uc) + "\n";
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace exporter
