/*
 * Finds and replaces headers by linear search, and passes a response's body to its sink in parts.
 * flush() and detach() share the sink and its state: after a failed write both refuse for good.
 * Once a part has been handed over, detach() returns null, because the head is already settled.
 */
#include "http/request.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace vantrel::http {

namespace {

std::string_view findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCaseAscii(k, name)) return v;
  }
  return {};
}

}  // namespace

std::string_view Request::header(std::string_view name) const {
  return findHeader(headers, name);
}

std::string_view Response::header(std::string_view name) const {
  return findHeader(headers, name);
}

// The first match keeps its place in the list but takes the new spelling of the name; later
// duplicates are erased.
void Response::setHeader(std::string_view name, std::string_view value) {
  auto it = std::find_if(headers.begin(), headers.end(),
                         [&](const auto& h) { return equalsIgnoreCaseAscii(h.first, name); });
  if (it == headers.end()) {
    headers.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->first.assign(name);
  it->second.assign(value);
  headers.erase(std::remove_if(std::next(it), headers.end(),
                               [&](const auto& h) { return equalsIgnoreCaseAscii(h.first, name); }),
                headers.end());
}

bool Response::flush(bool force) {
  if (sinkFailed_) return false;
  if (sink_ == nullptr || body.empty() || (!force && body.size() < kFlushSize)) return true;
  // Set before the write, since even a failed one may have sent something.
  streamed_ = true;
  if (!sink_->write(body)) {
    sinkFailed_ = true;
    body.clear();
    return false;
  }
  body.clear();
  return true;
}

std::shared_ptr<Outlet> Response::detach(std::size_t queueLimit) {
  if (sink_ == nullptr || streamed_ || sinkFailed_) return nullptr;
  auto outlet = sink_->detach(queueLimit);
  // A sink that returns null leaves the response unstreamed, so it can still be sent normally.
  if (outlet) streamed_ = true;
  return outlet;
}

}  // namespace vantrel::http
