// The landing page at "/": rendered once at start-up from a small template.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "server/http.h"

namespace server {

struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

// The built-in stylesheet, used when NewLandingPage is given none.
const std::string& DefaultLandingPageCSS();

class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string page) : landingPage(std::move(page)) {}
  // "/" gets the page; every other path that falls here is not found.
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r) const;
  const std::string& page() const { return landingPage; }

 private:
  std::string landingPage;
};

// Values are inserted as they are, without escaping: they are the service's own constants.
base::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                std::vector<LandingPageLinks> links,
                                                std::string version);

}  // namespace server
