// The three readings through one ConfigText: a pipe or a device gives every reading the bytes the
// first one got, each reading keeping its own defaults and messages; a regular file is read anew
// by each.
#include "exporter/config_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "exporter/config.h"
#include "named_pipe.h"
#include "rig/process.h"
#include "src/exporter/log_capture.h"

namespace exporter {
namespace {

using namespace std::chrono_literals;
using exporter_test::HoldOpen;
using exporter_test::NamedPipe;
using exporter_test::Once;
using exporter_test::PipeWriter;

const std::string kFirst = "port: 9187\nscrape_uri: http://first\ninstances:\n  - name: first\n";
const std::string kSecond = "port: 2\nscrape_uri: http://second\ninstances:\n  - name: second\n";

// What each reading made of the file, and what they logged.
struct Readings {
  std::string exporter;  // the first instance's name, or the error
  int64_t port = 0;      // the service's port
  std::string unpack;    // the scrape URI, or the error
  std::string log;
};

// Runs the readings in their start-up order over one text; `between` runs after the first.
Readings ReadAll(const std::string& path, ConfigText& text,
                 const std::function<void()>& between = {}) {
  Readings r;
  logtest::LogCapture log;
  std::string config_path = path;
  CommandLine cl;
  cl.config.config_path = &config_path;
  auto first = LoadStartupConfig(cl, text);
  r.exporter =
      first.config.ok() ? first.config->Instances.at(0).Name : first.config.error().message;
  if (between) between();
  Config service = DefaultConfig();
  loadConfig(path, text, service);
  r.port = service.Port;
  Settings settings;
  auto st = Unpack(path, text, settings);
  r.unpack = st.ok() ? settings.ScrapeUri : st.error().message;
  r.log = log.Text();
  return r;
}

std::string Loaded(const std::string& path) {
  return "level=info msg=\"Loaded config file from: " + path +
         "\"\nlevel=info msg=\"CommonConfig file loaded\"\n";
}

// A source that gives its bytes once: its path, and what else it needs to live meanwhile.
struct Source {
  std::string path;
  std::shared_ptr<void> keep;
};

// The read end of an anonymous pipe holding `text`, its write end closed, as /dev/fd/N.
Source PipeFd(const std::string& text) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  exporter_test::WriteAll(fds[1], text);
  ::close(fds[1]);
  const int fd = fds[0];
  return {"/dev/fd/" + std::to_string(fd),
          std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); })};
}

TEST(ConfigText, APipeGivesEveryReadingTheBytesTheFirstGot) {
  struct Case {
    std::string name;
    ReadLimits limits;
    PipeWriter::Feed feed;  // for a named pipe; none: `source` gives the path
    std::function<Source()> source;
    // After the first reading: the pipe is removed, so that only what was kept can serve.
    bool remove = false;
    Readings want;  // with PATH for the path
  };
  const std::string no_end = "read PATH: no end of file within 200ms";
  const Case cases[] = {
      {"named pipe written once",
       {},
       Once(kFirst),
       nullptr,
       false,
       {"first", 9187, "http://first", Loaded("PATH")}},
      {"named pipe removed once read",
       {},
       Once(kFirst),
       nullptr,
       true,
       {"first", 9187, "http://first", Loaded("PATH")}},
      // The read error is kept too: each reading reports it in its own words, and none waits
      // for the pipe again.
      {"named pipe without an end",
       {size_t{4} << 20, 200ms},
       [](int, const auto& stop) { HoldOpen(stop); },
       nullptr,
       false,
       {no_end, 8080, "yaml: input error: " + no_end,
        "level=error msg=\"Failed to read config file: " + no_end +
            "\"\nlevel=info msg=\"Use default config\"\n"}},
      {"anonymous pipe as /dev/fd/N",
       {},
       nullptr,
       [] { return PipeFd(kFirst); },
       false,
       {"first", 9187, "http://first", Loaded("PATH")}},
      {"broken YAML in a pipe: each reading its own error",
       {},
       Once("port: [1\n"),
       nullptr,
       false,
       {"yaml: line 2: did not find expected ',' or ']'", 8080,
        "yaml: line 2: did not find expected ',' or ']'",
        "level=error msg=\"Failed to parse config file: yaml: line 2: did not find expected ',' or "
        "']'\"\nlevel=info msg=\"Use default config\"\n"}},
      {"empty pipe: each reading's own defaults",
       {},
       Once(""),
       nullptr,
       false,
       {"velmora", 8080, "EOF", Loaded("PATH")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<NamedPipe> fifo;
    std::optional<PipeWriter> writer;
    Source source;
    if (c.source) {
      source = c.source();
      ASSERT_FALSE(source.path.empty());
    } else {
      fifo.emplace();
      source.path = fifo->path();
      writer.emplace(source.path, c.feed);
    }
    // A second writer, started once the first reading is done, would feed a reading that opened
    // the pipe again.
    std::optional<PipeWriter> later;
    ConfigText text(c.limits);
    const Readings got = ReadAll(source.path, text, [&] {
      if (c.remove) {
        ASSERT_EQ(::unlink(source.path.c_str()), 0);
      }
      if (fifo && !c.remove) later.emplace(source.path, Once(kSecond));
    });
    if (writer) writer->Stop();

    auto with_path = [&](std::string s) {
      for (size_t p = s.find("PATH"); p != std::string::npos; p = s.find("PATH", p + 1)) {
        s.replace(p, 4, source.path);
      }
      return s;
    };
    EXPECT_EQ(got.exporter, with_path(c.want.exporter));
    EXPECT_EQ(got.port, c.want.port);
    EXPECT_EQ(got.unpack, with_path(c.want.unpack));
    EXPECT_EQ(got.log, with_path(c.want.log));
    if (later) {
      later->Stop();
      EXPECT_FALSE(later->opened()) << "a later reading opened the pipe again";
    }
  }
}

TEST(ConfigText, ARegularFileIsReadAnewByEachReading) {
  struct Case {
    std::string name;
    bool through_fd;    // named as /dev/fd/N of an open descriptor of the file
    bool absent_first;  // missing at the first reading
  };
  const Case cases[] = {
      {"by its path", false, false},
      {"as /dev/fd/N", true, false},
      {"missing at first, there later", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig::TempDir dir;
    const std::string file = dir.File("c.yaml");
    if (!c.absent_first) dir.Write("c.yaml", kFirst);
    int fd = -1;
    if (c.through_fd) {
      fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
    }
    const std::string path = c.through_fd ? "/dev/fd/" + std::to_string(fd) : file;
    ConfigText text;
    // Rewritten in place, so that a descriptor of the file sees the change as well.
    const Readings got = ReadAll(path, text, [&] { dir.Write("c.yaml", kSecond); });
    if (fd >= 0) ::close(fd);

    EXPECT_EQ(got.exporter,
              c.absent_first ? "open " + path + ": no such file or directory" : "first");
    EXPECT_EQ(got.port, 2);
    EXPECT_EQ(got.unpack, "http://second");
    EXPECT_EQ(got.log, Loaded(path));
    EXPECT_FALSE(text.Kept(path));
  }
}

}  // namespace
}  // namespace exporter
