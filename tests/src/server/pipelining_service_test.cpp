// The real binary answers requests pipelined in one write in order, each as soon as the one
// before it is answered, without waiting for more bytes from the client.
#include <gtest/gtest.h>

#include "exporter_process.h"

namespace {

using namespace std::chrono_literals;
using testing_exporter::Exporter;
using testing_exporter::Options;
using testing_http::Get;
using testing_http::RawConn;

TEST(PipeliningService, RequestsInOneWriteAreAllAnsweredInOrderWellBeforeTheIdleClose) {
  Options o;
  o.extra_yaml = "web:\n  idle_timeout: 10m\n  read_header_timeout: 10m\n";
  Exporter e(o);
  ASSERT_TRUE(e.WaitReady()) << e.proc().Stderr();
  struct Case {
    const char* name;
    std::vector<std::string> paths;
  } cases[] = {
      {"twenty icons", std::vector<std::string>(20, "/favicon.ico")},
      {"a scrape, then the landing page", {"/metrics", "/"}},
      {"the landing page, a scrape, the icon", {"/", "/metrics", "/favicon.ico"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConn::Connect(e.port());
    ASSERT_TRUE(conn);
    std::string all;
    for (const auto& p : c.paths) all += Get(p);
    ASSERT_TRUE(conn->Send(all));
    for (size_t i = 0; i < c.paths.size(); ++i) {
      // Far within the ten minutes the connection may idle or send its next head in.
      auto r = conn->Read(30s);
      ASSERT_TRUE(r) << "reply " << i << " to " << c.paths[i] << " not sent";
      EXPECT_EQ(r->status, 200);
      const std::map<std::string, std::string> types = {{"/favicon.ico", "image/x-icon"},
                                                        {"/", "text/html"},
                                                        {"/metrics", "text/plain; version=0.0.4"}};
      EXPECT_EQ(r->headers["content-type"].rfind(types.at(c.paths[i]), 0), 0u)
          << r->headers["content-type"];
    }
  }
}

}  // namespace
