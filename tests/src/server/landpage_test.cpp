/*
 * Checks the landing page's HTML as plain text and its handler's replies. The document tests build
 * a page with NewLandingPage, check that the result is ok before using it, and search page() for
 * exact markup, so a change of spacing or attribute order fails them. The stylesheet test looks at
 * DefaultLandingPageCSS() on its own, while the first test ties it to the page by finding it whole
 * between the style tags. The last test passes requests straight to ServeHTTP, so no socket or
 * router takes part.
 */
#include "server/landpage.h"

#include <gtest/gtest.h>

#include <string>

namespace server {
namespace {

// Overlapping matches count too, since each search resumes one character after the last hit: "aa"
// is found twice in "aaa".
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(LandingPage, ServiceValuesGiveTheDocument) {
  auto h = NewLandingPage("", "velmora_exporter", {{"/metrics", "Metrics"}}, "1.0.0");
  ASSERT_TRUE(h.ok());
  const std::string& page = h->page();
  // rfind from position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(page.rfind("\n<!DOCTYPE html>", 0), 0u) << "a line break, then the doctype";
  EXPECT_EQ(count(page, "<meta charset=\"UTF-8\">"), 1u);
  EXPECT_EQ(
      count(page, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"),
      1u);
  EXPECT_EQ(count(page, "<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">"), 1u);
  EXPECT_EQ(count(page, "<title>velmora_exporter</title>"), 1u);
  EXPECT_EQ(count(page, "<h1>velmora_exporter</h1>"), 1u);
  EXPECT_EQ(count(page, "<a "), 1u);
  EXPECT_EQ(count(page, "<li><a href=\"/metrics\">Metrics</a></li>"), 1u);
  EXPECT_EQ(count(page, "<p class=\"version\">Version: 1.0.0</p>"), 1u);
  // The head comes before the body, the heading before the list before the version.
  EXPECT_LT(page.find("</head>"), page.find("<body>"));
  // npos is the largest size_t, so a missing left-hand text fails these comparisons as well.
  EXPECT_LT(page.find("<h1>"), page.find("<ul>"));
  EXPECT_LT(page.find("</ul>"), page.find("class=\"version\""));
  EXPECT_NE(page.find("<style>" + DefaultLandingPageCSS() + "</style>"), std::string::npos);
}

TEST(LandingPage, GivenStylesheetAndLinksAreUsedInOrderUnescaped) {
  // Escaping would turn <b> into &lt;b&gt; and & into &amp;. The page does neither, so callers
  // must pass text that is ready to stand in HTML.
  auto h = NewLandingPage("body{color:red}", "<b>n</b>",
                          {{"/a?x=1&y=2", "First"}, {"/b", "Second & more"}}, "2.0");
  ASSERT_TRUE(h.ok());
  const std::string& page = h->page();
  EXPECT_NE(page.find("<style>body{color:red}</style>"), std::string::npos);
  // This gradient colour is one that BuiltInStylesheetCarriesTheLook demands of the built-in
  // stylesheet, so its absence tells the two stylesheets apart.
  EXPECT_EQ(page.find("#6e7dff"), std::string::npos) << "the built-in stylesheet is replaced";
  EXPECT_NE(page.find("<title><b>n</b></title>"), std::string::npos);
  const auto first = page.find("<a href=\"/a?x=1&y=2\">First</a>");
  const auto second = page.find("<a href=\"/b\">Second & more</a>");
  // Both links must be found before their order is compared, because npos on the right would
  // satisfy the comparison.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_NE(page.find("Version: 2.0</p>"), std::string::npos);
}

TEST(LandingPage, NoLinksGiveAnEmptyList) {
  auto h = NewLandingPage("", "x", {}, "1");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(count(h->page(), "<li>"), 0u);
  EXPECT_EQ(count(h->page(), "<ul>"), 1u);
}

// The look the stylesheet must give: the gradient colours and its timing, the moving parts,
// the breakpoint and the styles for headings and buttons that the page itself does not use.
TEST(LandingPage, BuiltInStylesheetCarriesTheLook) {
  const std::string& css = DefaultLandingPageCSS();
  // Loose bounds that catch a stylesheet cut short or included twice, yet leave room for small
  // edits.
  EXPECT_GT(css.size(), 5000u);
  EXPECT_LT(css.size(), 7500u);
  for (const char* needle : {"linear-gradient(45deg, #6e7dff, #00b5e2)",
                             "8s",
                             "font-family: Arial, sans-serif",
                             "font-size: 18px",
                             "line-height: 1.8",
                             "font-size: 4.5em",
                             "translateY(-10px)",
                             "rgba(255, 255, 255, 0.15)",
                             "border-radius: 20px",
                             "padding: 25px",
                             "backdrop-filter",
                             "max-width: 600px",
                             "width: 80%",
                             "scale(1.05)",
                             "scale(1.1)",
                             "font-size: 1.3em",
                             "color: #f0f0f0",
                             "margin-top: 50px",
                             "@media (max-width: 768px)",
                             "font-size: 3.5em",
                             "width: 90%",
                             "font-size: 1.4em",
                             "h2 {",
                             "button {",
                             "@keyframes"}) {
    EXPECT_NE(css.find(needle), std::string::npos) << needle;
  }
  // Balanced braces: a broken rule would swallow everything after it.
  EXPECT_EQ(count(css, "{"), count(css, "}"));
}

TEST(LandingPageHandler, ServesThePageOnlyAtTheRoot) {
  auto h = NewLandingPage("", "velmora_exporter", {{"/metrics", "Metrics"}}, "1.0.0");
  ASSERT_TRUE(h.ok());
  struct Case {
    const char* path;
    int status;
  };
  // A router that uses "/" as its catch-all hands unknown paths to this handler, so the handler
  // itself must answer them with 404.
  for (const Case& c :
       {Case{"/", 200}, Case{"/x", 404}, Case{"/metrics/", 404}, Case{"/index.html", 404}}) {
    HttpRequest r;
    r.method = "GET";
    r.path = r.target = c.path;
    ResponseWriter w;
    h->ServeHTTP(w, r);
    EXPECT_EQ(w.status(), c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(w.Header("Content-Type"), "text/html; charset=UTF-8");
      EXPECT_EQ(w.body(), h->page());
    } else {
      EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(w.body(), "404 page not found\n");
    }
  }
}

}  // namespace
}  // namespace server
