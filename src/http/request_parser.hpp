#pragma once
// The adapter from Beast's HTTP/1.1 parser to our Request: fills it directly, without Beast's
// field container, and notes the head's framing facts and the body cap.

#include <cstddef>
#include <cstdint>

#include <boost/beast/http/basic_parser.hpp>

#include "http/protocol.hpp"
#include "http/request.hpp"

namespace vantrel::http {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // Fills `req`; a body is kept up to `cap` bytes. Past the cap, `overCap` is set, `req.body`
  // holds the first `cap` bytes and parsing stops with beast::http::error::body_limit.
  RequestParser(Request& req, std::size_t cap);

  HeadFacts facts;
  bool overCap = false;

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int v,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& ec);

  Request& req_;
  const std::size_t cap_;
};

}  // namespace vantrel::http
