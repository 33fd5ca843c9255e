#pragma once
// The service's log: one JSON object per line on standard output, keys "time", "level", "msg"
// and then the event's attributes in order. Each line goes out in a single write under the
// logger's lock, so lines from different threads never interleave.

#include <ctime>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel::app {

using LogAttr = std::pair<std::string_view, std::string_view>;

class Logger {
 public:
  explicit Logger(int fd = 1) : fd_(fd) {}

  void info(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void error(std::string_view msg, std::initializer_list<LogAttr> attrs = {});

  // One log line, line feed included, for the instant `now` in the process's local zone.
  static std::string formatLine(const timespec& now, std::string_view level, std::string_view msg,
                                std::initializer_list<LogAttr> attrs);

  // RFC 3339 local time with up to nine fraction digits (trailing zeros removed) and "Z" or
  // the zone offset.
  static std::string formatTime(const timespec& now);

  // `s` as a JSON string the way the log writes its texts, for a caller that writes a line of
  // its own with writeLine (one with numbers among its attributes).
  static void appendQuoted(std::string& out, std::string_view s);
  // Writes `line`, line feed included, whole and under the same lock as every other line.
  void writeLine(std::string_view line);

 private:
  void log(std::string_view level, std::string_view msg, std::initializer_list<LogAttr> attrs);

  int fd_;
  std::mutex mu_;
};

}  // namespace vantrel::app
