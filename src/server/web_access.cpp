/*
 * Wraps a handler in an optional credential check and sets the configured headers after either
 * outcome, the 401 included.
 */
#include "server/web_access.h"

namespace server {

Handler GuardHandler(Handler inner, std::shared_ptr<BasicAuth> auth,
                     std::map<std::string, std::string> headers, std::string realm) {
  const std::string challenge = "Basic realm=\"" + realm + "\", charset=\"UTF-8\"";
  return [inner = std::move(inner), auth = std::move(auth), headers = std::move(headers),
          challenge](ResponseWriter& w, const HttpRequest& r) {
    // A null `auth` means no check, and the request goes straight to `inner`.
    if (auth && !auth->Allows(r.Header("Authorization"), r.peer)) {
      w.SetHeader("WWW-Authenticate", challenge);
      Error(w, "Unauthorized", 401);
    } else {
      inner(w, r);
    }
    for (const auto& [name, value] : headers) w.SetHeader(name, value);
  };
}

}  // namespace server
