// The real binary with a web-configuration file: basic authentication in front of every route,
// the configured headers on every reply, the rate limiter still in force, and files that cannot
// be used ending start-up with status 1 and an error naming the file and the key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bcrypt_hash.h"
#include "exporter_process.h"

namespace {

using namespace std::chrono_literals;
using testing_auth::BasicHeader;
using testing_auth::BcryptHash;
using testing_exporter::Exporter;
using testing_exporter::Options;

// The path is passed on as given and need not exist, which the start-up failures below make use
// of.
Options WithWebConfig(const std::string& path) {
  Options o;
  o.extra_yaml = "web:\n  config_file: " + path + "\n";
  return o;
}

// Runs refused and accepted requests against one exporter, so that the rate limiter's state
// carries over from the refusals to the scrapes at the end.
TEST(WebConfigService, BasicAuthenticationGuardsEveryRoute) {
  rig::TempDir dir;
  const std::string web =
      dir.Write("web.yml", "basic_auth_users:\n  prometheus: " + BcryptHash("scrape-pw") +
                               "\n  other: " + BcryptHash("other-pw", "$2y$") +
                               "\nhttp_server_config:\n  headers:\n"
                               "    X-Frame-Options: deny\n"
                               "    Strict-Transport-Security: max-age=600\n");
  Options o = WithWebConfig(web);
  // One token and an hour's interval let a single scrape through during the test. If a refused
  // request had used it up, the first good scrape would get 429.
  o.args = {"--use_ratelimit", "--rate_limit_size=1", "--rate_limit_interval=1h"};
  Exporter e(o);
  ASSERT_TRUE(e.WaitReady()) << e.proc().Stderr();
  const std::map<std::string, std::string> good = {
      {"Authorization", BasicHeader("prometheus", "scrape-pw")}};

  // The wrong password is the other user's valid one, and the unknown user brings a valid password
  // too, so the check has to tie the name and the password together.
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
  } refused[] = {
      {"no credentials", {}},
      {"wrong password", {{"Authorization", BasicHeader("prometheus", "other-pw")}}},
      {"unknown user", {{"Authorization", BasicHeader("nobody", "scrape-pw")}}},
      {"another scheme", {{"Authorization", "Bearer scrape-pw"}}},
  };
  // Four paths by four refusals make 16 requests. "/nowhere" must give 401 as well, which shows
  // that credentials are checked before the route is looked up.
  for (const char* path : {"/", "/favicon.ico", "/metrics", "/nowhere"}) {
    for (const auto& c : refused) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      auto r = rig::HttpGet(e.port(), path, c.headers);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.headers["www-authenticate"],
                "Basic realm=\"velmora_exporter\", charset=\"UTF-8\"");
      EXPECT_EQ(r.body, "Unauthorized\n");
      // The configured headers belong on refusals too, not just on pages that are served.
      EXPECT_EQ(r.headers["x-frame-options"], "deny");
      EXPECT_EQ(r.headers["strict-transport-security"], "max-age=600");
    }
  }

  auto page = rig::HttpGet(e.port(), "/", good);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h1>velmora_exporter</h1>"), std::string::npos);
  EXPECT_EQ(page.headers["x-frame-options"], "deny");
  // An accepted request must not carry the challenge.
  EXPECT_EQ(page.headers.count("www-authenticate"), 0u);
  auto icon = rig::HttpGet(e.port(), "/favicon.ico", good);
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body.size(), 4286u);
  // The second user's hash was made with the $2y$ prefix, so this also shows that the prefix is
  // accepted.
  EXPECT_EQ(
      rig::HttpGet(e.port(), "/favicon.ico", {{"Authorization", BasicHeader("other", "other-pw")}})
          .status,
      200);

  // Refused requests took no token: the one token goes to the first scrape let in.
  auto scrape = rig::HttpGet(e.port(), "/metrics", good);
  ASSERT_TRUE(scrape.ok);
  // Just the limiter and the authentication are judged here; the scrape may end in some other
  // status.
  EXPECT_NE(scrape.status, 429);
  EXPECT_NE(scrape.status, 401);
  auto limited = rig::HttpGet(e.port(), "/metrics", good);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "rate limited");
  // The token is spent by now, yet a request without credentials gets 401 and not 429:
  // authentication comes before the limiter.
  EXPECT_EQ(rig::HttpGet(e.port(), "/metrics").status, 401);

  // Clear-text passwords must stay out of the log, even after all the attempts above.
  const std::string log = e.Log();
  EXPECT_EQ(log.find("scrape-pw"), std::string::npos);
  EXPECT_EQ(log.find("$2b$"), std::string::npos);
}

// Asking for HTTP/2 must not stop start-up: a warning is logged and HTTP/1.1 is served.
TEST(WebConfigService, Http2IsAcceptedWithAWarning) {
  rig::TempDir dir;
  Exporter e(WithWebConfig(dir.Write("web.yml", "http_server_config:\n  http2: true\n")));
  ASSERT_TRUE(e.WaitReady()) << e.proc().Stderr();
  EXPECT_TRUE(e.WaitLog("http_server_config.http2 is set, but only HTTP/1.1 is offered"))
      << e.Log();
  EXPECT_EQ(rig::HttpGet(e.port(), "/").status, 200);
}

TEST(WebConfigService, UnusableFilesEndStartUp) {
  rig::TempDir dir;
  // Opening a directory for reading works and reading from it then fails, which reaches the "read"
  // error instead of the "open" one. Unlike a file without permissions, this also holds when the
  // tests run as root.
  ASSERT_EQ(::mkdir(dir.File("a_dir").c_str(), 0700), 0);
  const std::string hash = BcryptHash("pw");
  struct Case {
    std::string name;
    std::string path;
    std::string error;  // after `web.config_file "<path>": `
  } cases[] = {
      {"missing", dir.File("missing.yml"), "open " + dir.File("missing.yml") + ": "},
      {"unreadable", dir.File("a_dir"), "read " + dir.File("a_dir") + ": "},
      {"bad YAML", dir.Write("bad.yml", "basic_auth_users: {alice: [\n"), "yaml: line "},
      {"unknown key", dir.Write("unknown.yml", "tls_server_config:\n  certfile: a.crt\n"),
       "tls_server_config.certfile: unknown key"},
      {"plain-text password", dir.Write("plain.yml", "basic_auth_users:\n  alice: hunter2-pw\n"),
       "basic_auth_users.alice: not a bcrypt hash"},
      {"key without certificate",
       dir.Write("keyonly.yml", "tls_server_config:\n  key_file: " + dir.File("s.key") + "\n"),
       "tls_server_config.key_file: given without cert_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No readiness wait here, as the process should exit before it serves anything.
    Exporter e(WithWebConfig(c.path));
    const auto status = e.proc().Wait(30s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 1);
    const std::string err = e.proc().Stderr();
    const std::string want = "web.config_file \"" + c.path + "\": " + c.error;
    EXPECT_NE(err.find(want), std::string::npos) << "want: " << want << "\nstderr: " << err;
    // The file must be judged before the address is announced, or a supervisor could take the
    // failed start for a good one.
    EXPECT_EQ(e.proc().Stdout().find("Listening and serving"), std::string::npos)
        << "nothing announced";
    // The error names the user whose entry is wrong but must not repeat the value, which here is a
    // clear-text password.
    EXPECT_EQ(err.find("hunter2-pw"), std::string::npos) << err;
    EXPECT_EQ(e.Log().find("hunter2-pw"), std::string::npos);
  }
}

}  // namespace
