// Who may read the service over HTTP and what every reply carries: basic authentication and the
// configured response headers of the web-configuration file, around the whole router, so that the
// page, the icon and the metrics path are all behind it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "server/basic_auth.h"
#include "server/http.h"

namespace server {

// `inner` behind basic authentication when `auth` is set (401 with a WWW-Authenticate challenge
// for `realm` otherwise), with `headers` set on each of its replies.
Handler GuardHandler(Handler inner, std::shared_ptr<BasicAuth> auth,
                     std::map<std::string, std::string> headers, std::string realm);

}  // namespace server
