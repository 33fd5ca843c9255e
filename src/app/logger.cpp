/*
 * Builds a log line completely before any of it is written. info and error go through log, which
 * reads the wall clock once, has formatLine assemble the JSON object and hands the result to
 * writeLine. The formatting functions are static and use no shared state, so the lock is held for
 * the write alone.
 */
#include "app/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/escape.hpp"

namespace vantrel::app {

namespace {

// JSON strings with the usual escapes; unlike the API's answers, < > and & stay as they are in
// the log, and backspace and form feed are written as \u escapes.
constexpr JsonEscapes kLogEscapes = makeJsonEscapes({});

void appendString(std::string& out, std::string_view s) {
  appendJsonQuoted(out, s, kLogEscapes);
}

}  // namespace

void Logger::appendQuoted(std::string& out, std::string_view s) {
  appendString(out, s);
}

std::string Logger::formatTime(const timespec& now) {
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  // A whole second gets no fraction at all. Otherwise at least one digit is not zero, so the
  // trimming stops before it reaches the point: 120000000 ns gives ".120000000" and then ".12".
  if (now.tv_nsec != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09ld", static_cast<long>(now.tv_nsec));
    std::string frac(buf, static_cast<std::size_t>(n));
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // The sign is split off first, because a negative remainder would print a minus of its own. An
    // offset of -12600 s gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, so "-03:30".
    const long abs = offset < 0 ? -offset : offset;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs / 3600,
                      (abs % 3600) / 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string Logger::formatLine(const timespec& now, std::string_view level, std::string_view msg,
                               std::initializer_list<LogAttr> attrs) {
  std::string line;
  line.reserve(128);
  line += "{\"time\":";
  appendString(line, formatTime(now));
  line += ",\"level\":";
  appendString(line, level);
  line += ",\"msg\":";
  appendString(line, msg);
  for (const auto& [key, value] : attrs) {
    line.push_back(',');
    appendString(line, key);
    line.push_back(':');
    appendString(line, value);
  }
  line += "}\n";
  return line;
}

void Logger::info(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log("INFO", msg, attrs);
}

void Logger::error(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log("ERROR", msg, attrs);
}

void Logger::log(std::string_view level, std::string_view msg,
                 std::initializer_list<LogAttr> attrs) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  writeLine(formatLine(now, level, msg, attrs));
}

void Logger::writeLine(std::string_view line) {
  std::lock_guard lock(mu_);
  std::string_view rest = line;
  // write may accept only part of the line, so the loop goes on from the first unwritten byte,
  // still under the lock. A call interrupted by a signal before it wrote anything is repeated.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace vantrel::app
