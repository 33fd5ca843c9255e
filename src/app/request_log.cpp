/*
 * Gives a request its id first and writes its log line last. The two steps share the id only
 * through the response: start sets the header and finish reads it back from there, so start has to
 * run before finish. formatLine takes a logger line without attributes, reopens it and appends to
 * it, because status, bytes and duration are to be JSON numbers and LogAttr carries only text.
 */
#include "app/request_log.hpp"

#include <chrono>
#include <cstdio>
#include <random>

namespace vantrel::app {
namespace {

constexpr std::string_view kIdHeader = "X-Request-Id";
constexpr std::size_t kMaxIdLength = 128;

void appendNumber(std::string& out, std::string_view key, std::uint64_t value) {
  out.push_back(',');
  Logger::appendQuoted(out, key);
  out.push_back(':');
  out += std::to_string(value);
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(',');
  Logger::appendQuoted(out, key);
  out.push_back(':');
  Logger::appendQuoted(out, value);
}

}  // namespace

RequestLog::RequestLog(Logger& logger) : logger_(logger) {
  std::random_device random;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(random()));
  prefix_ = buf;
}

bool RequestLog::usableId(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (char c : id) {
    // Bytes from 0x80 up fail either way: as negative values in the first test where char is
    // signed, in the second where it is not. A space passes, while a tab, a line feed or UTF-8
    // text makes the whole id unusable.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

void RequestLog::start(const http::Request& req, http::Response& res) {
  const std::string_view sent = req.header(kIdHeader);
  if (usableId(sent)) {
    res.setHeader(kIdHeader, sent);
    return;
  }
  // Eight characters of prefix, the dash, at most 16 hex digits and the terminator take 26 of the
  // 40 bytes. The first id made in a run ends in "-00000001".
  char buf[40];
  // Relaxed order is enough, as the atomic increment alone gives concurrent requests different
  // numbers and no other data is published through it.
  std::snprintf(buf, sizeof buf, "%s-%08llx", prefix_.c_str(),
                static_cast<unsigned long long>(next_.fetch_add(1, std::memory_order_relaxed)));
  res.setHeader(kIdHeader, buf);
}

void RequestLog::finish(const http::Request& req, const http::Response& res,
                        const http::RequestOutcome& outcome) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The cast drops the part below a microsecond: 87900 ns is logged as 87.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(outcome.duration);
  logger_.writeLine(formatLine(now, req.method, req.pattern, outcome.status, outcome.bodyBytes,
                               static_cast<std::uint64_t>(micros.count()), res.header(kIdHeader)));
}

std::string RequestLog::formatLine(const timespec& now, std::string_view method,
                                   std::string_view route, int status, std::uint64_t bytes,
                                   std::uint64_t micros, std::string_view id) {
  std::string line = Logger::formatLine(now, "INFO", "request", {});
  line.resize(line.size() - 2);  // reopens the object: drops "}\n"
  appendText(line, "method", method);
  appendText(line, "route", route);
  appendNumber(line, "status", static_cast<std::uint64_t>(status));
  appendNumber(line, "bytes", bytes);
  appendNumber(line, "duration_us", micros);
  appendText(line, "request_id", id);
  line += "}\n";
  return line;
}

}  // namespace vantrel::app
