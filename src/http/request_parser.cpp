// The adapter from Beast's HTTP/1.1 parser to our Request.

#include "http/request_parser.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <boost/beast/http/error.hpp>

#include "core/text.hpp"

namespace vantrel::http {

namespace beast = boost::beast;

RequestParser::RequestParser(Request& req, std::size_t cap) : req_(req), cap_(cap) {
  // The body cap is ours (see take), so that a body past it still leaves its first bytes.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(beast::http::verb, string_view method, string_view target,
                                    int v, error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  facts.version = v;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = beast::http::error::bad_version;
}

void RequestParser::on_field_impl(beast::http::field f, string_view nameText, string_view valueText,
                                  error_code&) {
  const std::string_view name(nameText.data(), nameText.size());
  const std::string_view value(valueText.data(), valueText.size());
  using beast::http::field;
  if (f == field::host) {
    ++facts.hostCount;
  } else if (f == field::expect) {
    if (!facts.hasExpect) facts.expect.assign(value);
    facts.hasExpect = true;
  } else if (f == field::transfer_encoding) {
    ++facts.transferEncodingCount;
    if (!equalsIgnoreCaseAscii(value, "chunked")) facts.transferEncodingChunkedOnly = false;
  }
  req_.headers.emplace_back(std::string(name), std::string(value));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // A claimed length is not trusted for more than a modest reservation.
  if (length) {
    req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
  }
}

std::size_t RequestParser::take(string_view body, error_code& ec) {
  const std::size_t room = cap_ - std::min(cap_, req_.body.size());
  if (body.size() > room) {
    req_.body.append(body.data(), room);
    overCap = true;
    ec = beast::http::error::body_limit;
    return room;
  }
  req_.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace vantrel::http
