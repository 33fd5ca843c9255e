// Fuzzes the HTTP rules in-process: the input is a request's bytes, parsed by the adapter from
// Beast's parser to Request with a small body cap, then checked by the head rules; the request's
// own headers are written back as an answer's head.
//
// Checks: the body never passes the cap; an answer's head is well formed whatever the handler
// put in its headers (one CRLF per line, no line break inside a value, ended by a blank line).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/http/error.hpp>

#include "http/protocol.hpp"
#include "http/request_parser.hpp"

namespace {

constexpr std::size_t kCap = 4096;

void checkHeadText(const std::string& head) {
  const std::size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos || end + 4 != head.size()) std::abort();
  for (std::size_t i = 0; i < end; ++i) {
    const bool crlf = head[i] == '\r' && head[i + 1] == '\n';
    if (crlf) {
      ++i;
    } else if (head[i] == '\r' || head[i] == '\n') {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::http;
  Request req;
  RequestParser parser(req, kCap);
  parser.eager(true);
  boost::system::error_code ec;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty() && !ec) {
    const std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    if (used == 0) break;
    input.remove_prefix(used);
  }
  if (req.body.size() > kCap) std::abort();
  if (parser.overCap && req.body.size() != kCap) std::abort();
  if (!parser.is_header_done()) return 0;

  (void)checkHead(parser.facts);
  std::string path;
  std::string query;
  if (splitTarget(req.target, path, query) && path.find('?') != std::string::npos) std::abort();

  Response res;
  res.status = size > 0 ? 100 + data[0] * 4 : 200;
  res.headers = req.headers;
  for (const Framing framing : {Framing::kLength, Framing::kChunked, Framing::kUntilClose}) {
    std::string head;
    (void)appendHead(head, res, parser.facts.version, framing, req.body.size(), true);
    checkHeadText(head);
  }
  return 0;
}
