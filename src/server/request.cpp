/*
 * Runs the steps until one sets error; that field alone stops the chain, so a step that only
 * writes a reply does not end the request.
 */
#include "server/request.h"

namespace server {

void Request::Fail(int status) {
  response_writer.SetHeader("Content-Type", "text/html");
  response_writer.WriteHeader(status);
  response_writer.Write(error ? error->message : std::string());
}

bool Request::Run() {
  for (const auto& step : handlers) {
    step(*this);
    if (error) return false;
  }
  return true;
}

}  // namespace server
