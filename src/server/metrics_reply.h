// The metrics library's reply handed to the HTTP writer: headers, status, then the body whole or
// made while it is sent.
#pragma once

#include "expo/handler.h"
#include "server/http.h"

namespace server {

void WriteReply(ResponseWriter& w, expo::StreamedReply reply);

}  // namespace server
