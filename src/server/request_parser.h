// A request head parsed straight into the request the handlers see. Beast's own message parser
// keeps each field's length in 16 bits and throws past it; this one holds any field that fits
// in the head's limit.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <optional>

#include "server/http.h"

namespace server {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Limited to kMaxHeaderBytes of head; the body is read and dropped, its limit the caller's.
  RequestParser();

  // The request once its head is in; none when its version is below 1.0 or its target cannot be
  // read.
  std::optional<HttpRequest> TakeRequest();

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  HttpRequest req_;
  int version_ = 0;
};

}  // namespace server
