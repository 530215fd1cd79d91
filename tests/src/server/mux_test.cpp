/*
 * Exercises path cleaning, path escaping, routing and the header rules of requests and responses
 * without a socket. Tables drive CleanPath and the router, while the other tests set up one
 * situation each by hand. A routing test fills an HttpRequest, passes it to ServeMux::ServeHTTP
 * and reads the status, headers and body back from a ResponseWriter. The handlers of makeMux write
 * their own names, so the body shows which route won.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/http.h"

namespace server {
namespace {

struct CleanCase {
  const char* in;
  const char* want;
};

class CleanPathTable : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTable, CleansLikeTheRouter) {
  // The input goes into the message because this suite has no name generator, so its cases are
  // only numbered.
  EXPECT_EQ(CleanPath(GetParam().in), GetParam().want) << "input " << GetParam().in;
}

// Empty, "." and ".." segments go away, and apart from the root a trailing slash stays only if the
// input ends in one: "/metrics/." gives "/metrics" but "/metrics/./" gives "/metrics/". A ".." at
// the root is dropped, and a name that merely begins with dots, such as "..a", is kept. In the
// last case the first ".." undoes a, the second is dropped at the root, the third undoes b, and
// "/c/" is left.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanPathTable,
    ::testing::Values(CleanCase{"", "/"}, CleanCase{"/", "/"}, CleanCase{"a", "/a"},
                      CleanCase{"/a/../favicon.ico", "/favicon.ico"}, CleanCase{"//x", "/x"},
                      CleanCase{"/a/./b", "/a/b"}, CleanCase{"/a/b/", "/a/b/"},
                      CleanCase{"/a//b//", "/a/b/"}, CleanCase{"/..", "/"},
                      CleanCase{"/../x/", "/x/"}, CleanCase{"/a/b/../../..", "/"},
                      CleanCase{"/metrics/.", "/metrics"}, CleanCase{"/metrics/./", "/metrics/"},
                      CleanCase{"/abc/def/../ghi", "/abc/ghi"}, CleanCase{"/a/b/..", "/a"},
                      CleanCase{"/ab/cd/../", "/ab/"}, CleanCase{"/..a/b", "/..a/b"},
                      CleanCase{"/.a/./b.", "/.a/b."}, CleanCase{"///", "/"},
                      CleanCase{"/a/../../b/../c//.//", "/c/"}));

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(EscapePath("/a-b_c.d~e/f:g@h&i=j+k$l,m;n"), "/a-b_c.d~e/f:g@h&i=j+k$l,m;n");
  // A raw "?" would start the query and a raw "%" would read as the start of an escape, so both
  // have to be encoded in a path.
  EXPECT_EQ(EscapePath("/a b?c#d%e\"<>"), "/a%20b%3Fc%23d%25e%22%3C%3E");
  // Escaping works byte by byte: the two UTF-8 bytes of this one character become two escapes with
  // upper-case digits.
  EXPECT_EQ(EscapePath("/\xc3\xa9"), "/%C3%A9");
}

// The router under test: three routes like the service's and a subtree.
ServeMux makeMux() {
  ServeMux mux;
  auto named = [](std::string name) {
    // The handler keeps its own copy of the name, since it runs long after named() has returned
    // and a reference would dangle.
    return [name](ResponseWriter& w, const HttpRequest&) { w.Write(name); };
  };
  // EXPECT rather than ASSERT, because a failing ASSERT returns no value and so does not compile
  // in a function that returns a ServeMux.
  EXPECT_TRUE(mux.Handle("/metrics", named("metrics")).ok());
  EXPECT_TRUE(mux.Handle("/", named("root")).ok());
  EXPECT_TRUE(mux.Handle("/favicon.ico", named("icon")).ok());
  // The final slash makes a pattern cover the paths below it; "/metrics" has none and matches only
  // itself.
  EXPECT_TRUE(mux.Handle("/probe/", named("probe")).ok());
  EXPECT_TRUE(mux.Handle("/probe/deep/", named("deep")).ok());
  return mux;
}

struct RouteCase {
  const char* name;
  const char* method;
  const char* path;   // decoded
  const char* query;  // raw
  int status;
  const char* body;      // the handler's name, or the redirect body for GET
  const char* location;  // for redirects
};

class RouteTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTable, Routes) {
  const RouteCase& c = GetParam();
  ServeMux mux = makeMux();
  HttpRequest r;
  r.method = c.method;
  r.path = c.path;
  r.raw_query = c.query;
  // Rebuilds the target from path and query, with a "?" only when there is a query: "/probe" and
  // "q=1" give "/probe?q=1".
  r.target = std::string(c.path) + (std::string(c.query).empty() ? "" : "?" + std::string(c.query));
  ResponseWriter w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.status(), c.status);
  EXPECT_EQ(w.body(), c.body);
  // The cases that expect 200 leave location empty, so this also catches a redirect header on a
  // served page.
  EXPECT_EQ(w.Header("Location"), c.location);
  if (c.status == 301) {
    // A HEAD redirect has the content type of the GET one but no body; a redirect of another
    // method has neither.
    const bool typed = std::string(c.method) == "GET" || std::string(c.method) == "HEAD";
    EXPECT_EQ(w.Header("Content-Type"), typed ? "text/html; charset=utf-8" : "");
  }
}

// An unclean path is redirected, not served, and its query is added to the new location as it
// came; only the HTML body turns "&" into "&amp;". In unclean_bare_subtree "/x/../probe" cleans to
// "/probe", yet the client is sent straight to "/probe/" in a single redirect. The name of a case
// becomes part of the test name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteTable,
    ::testing::Values(
        RouteCase{"exact", "GET", "/metrics", "", 200, "metrics", ""},
        RouteCase{"any_method", "POST", "/metrics", "", 200, "metrics", ""},
        RouteCase{"odd_method", "BREW", "/favicon.ico", "", 200, "icon", ""},
        RouteCase{"catch_all", "GET", "/x", "", 200, "root", ""},
        RouteCase{"metrics_subpath_falls_to_root", "GET", "/metrics/", "", 200, "root", ""},
        RouteCase{"metrics_prefix_is_not_a_subtree", "GET", "/metricsx", "", 200, "root", ""},
        RouteCase{"dotdot", "GET", "/a/../favicon.ico", "", 301,
                  "<a href=\"/favicon.ico\">Moved Permanently</a>.\n\n", "/favicon.ico"},
        RouteCase{"dotdot_post_has_no_body", "POST", "/a/../favicon.ico", "", 301, "",
                  "/favicon.ico"},
        RouteCase{"dotdot_head_has_no_body", "HEAD", "/a/../favicon.ico", "", 301, "",
                  "/favicon.ico"},
        RouteCase{"double_slash", "GET", "//metrics", "", 301,
                  "<a href=\"/metrics\">Moved Permanently</a>.\n\n", "/metrics"},
        RouteCase{"query_kept", "GET", "/metrics/../x", "a=1&b=%20", 301,
                  "<a href=\"/x?a=1&amp;b=%20\">Moved Permanently</a>.\n\n", "/x?a=1&b=%20"},
        RouteCase{"dot_segment", "GET", "/./metrics", "", 301,
                  "<a href=\"/metrics\">Moved Permanently</a>.\n\n", "/metrics"},
        RouteCase{"trailing_slash_kept", "GET", "/a/./b/", "", 301,
                  "<a href=\"/a/b/\">Moved Permanently</a>.\n\n", "/a/b/"},
        RouteCase{"escaped_location", "GET", "/a b/./c", "", 301,
                  "<a href=\"/a%20b/c\">Moved Permanently</a>.\n\n", "/a%20b/c"},
        RouteCase{"subtree_bare_redirects", "GET", "/probe", "", 301,
                  "<a href=\"/probe/\">Moved Permanently</a>.\n\n", "/probe/"},
        RouteCase{"subtree_bare_keeps_query", "GET", "/probe", "q=1", 301,
                  "<a href=\"/probe/?q=1\">Moved Permanently</a>.\n\n", "/probe/?q=1"},
        RouteCase{"subtree_root", "GET", "/probe/", "", 200, "probe", ""},
        RouteCase{"subtree_member", "GET", "/probe/a/b", "", 200, "probe", ""},
        RouteCase{"longest_subtree_wins", "GET", "/probe/deep/x", "", 200, "deep", ""},
        RouteCase{"subtree_unclean", "GET", "/probe/./a", "", 301,
                  "<a href=\"/probe/a\">Moved Permanently</a>.\n\n", "/probe/a"},
        RouteCase{"unclean_bare_subtree", "GET", "/x/../probe", "", 301,
                  "<a href=\"/probe/\">Moved Permanently</a>.\n\n", "/probe/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServeMux, AsteriskTargetIsABadRequestThatClosesTheConnection) {
  ServeMux mux = makeMux();
  HttpRequest r;
  r.method = "OPTIONS";
  r.target = "*";
  r.path = "*";
  ResponseWriter w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.Header("Connection"), "close");
  // The empty body shows that no handler ran, although makeMux registers a catch-all that would
  // have written "root".
  EXPECT_EQ(w.body(), "");
}

TEST(ServeMux, ExactRouteBeatsTheSubtreeRedirect) {
  ServeMux mux;
  ASSERT_TRUE(
      mux.Handle("/p/", [](ResponseWriter& w, const HttpRequest&) { w.Write("tree"); }).ok());
  // Without this route "/p" would be redirected to "/p/", as "/probe" is in the route table.
  ASSERT_TRUE(
      mux.Handle("/p", [](ResponseWriter& w, const HttpRequest&) { w.Write("bare"); }).ok());
  HttpRequest r;
  r.method = "GET";
  r.path = r.target = "/p";
  ResponseWriter w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "bare");
}

TEST(ServeMux, WithoutACatchAllUnknownPathsAreNotFound) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/m", [](ResponseWriter& w, const HttpRequest&) { w.Write("m"); }).ok());
  HttpRequest r;
  r.method = "GET";
  r.path = r.target = "/other";
  ResponseWriter w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
}

struct PatternCase {
  const char* pattern;
  const char* error;
};

TEST(ServeMux, RefusesPatternsItCannotServe) {
  const std::vector<PatternCase> cases = {
      {"", "http: invalid pattern \"\""},
      {"metrics", "http: invalid pattern \"metrics\""},
      {"/metrics", "http: multiple registrations for /metrics"},
  };
  ServeMux mux;
  // This has to come before the loop, as it is what makes the third case a duplicate.
  ASSERT_TRUE(mux.Handle("/metrics", [](ResponseWriter&, const HttpRequest&) {}).ok());
  for (const auto& c : cases) {
    auto st = mux.Handle(c.pattern, [](ResponseWriter&, const HttpRequest&) {});
    ASSERT_FALSE(st.ok()) << c.pattern;
    EXPECT_EQ(st.error().message, c.error);
  }
  // The pattern is valid and still free, so the refusal can only be due to the null handler.
  EXPECT_FALSE(mux.Handle("/x", nullptr).ok());
}

TEST(ResponseWriter, FirstStatusWinsAndHeadersMatchWithoutCase) {
  ResponseWriter w;
  w.SetHeader("Content-Type", "a");
  w.SetHeader("content-type", "b");
  EXPECT_EQ(w.Header("CONTENT-TYPE"), "b");
  EXPECT_EQ(w.headers().size(), 1u);
  // Writing a body before any status settles it at 200, so the 500 that follows comes too late.
  w.Write("x");
  w.WriteHeader(500);
  EXPECT_EQ(w.status(), 200);
  w.DelHeader("Content-type");
  EXPECT_FALSE(w.HasHeader("content-type"));
}

TEST(HttpRequest, HeaderLookupIgnoresCaseAndJoinsRepeats) {
  HttpRequest r;
  r.headers = {{"Accept-Encoding", "gzip"}, {"accept", "text/plain"}, {"ACCEPT-ENCODING", "br"}};
  EXPECT_EQ(r.Header("accept-encoding"), "gzip");
  // Header gives the first match only, while HeaderValues joins the repeats in their order with a
  // comma and a space, skipping the unrelated header between them.
  EXPECT_EQ(r.HeaderValues("Accept-Encoding"), "gzip, br");
  EXPECT_EQ(r.Header("Accept"), "text/plain");
  EXPECT_EQ(r.Header("X-Missing"), "");
}

}  // namespace
}  // namespace server
