/*
 * Checks the text of log lines: how a time is written in the local zone, the order of the keys and
 * the escaping of message and field values. Lines are formatted into strings and compared, so no
 * output is captured. The zone belongs to the whole process, so tests that format a time do it
 * inside withZone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/logger.hpp"

namespace vantrel::app {
namespace {

// Runs `fn` with the process's zone set to `tz`, restoring the previous zone afterwards.
template <class F>
void withZone(const char* tz, F fn) {
  const char* old = std::getenv("TZ");
  // The value is copied because the pointer from getenv may no longer be valid once setenv changes
  // TZ.
  const std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  tzset();
  fn();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The C library keeps the zone it last read, so it has to read TZ again after the restore too.
  tzset();
}

TEST(LoggerTime, FractionTrimmedAndZoneWritten) {
  struct Case {
    const char* tz;
    long nsec;
    const char* want;
  };
  // 2026-03-01T10:00:00Z
  const time_t t = 1772359200;
  // Trailing zeros of the nine-digit fraction go: 10 ns is .000000010 and is written .00000001.
  // St. John's is 3:30 behind UTC in March, so 10:00 becomes 06:30.
  const Case cases[] = {
      {"UTC", 0, "2026-03-01T10:00:00Z"},
      {"UTC", 500'000'000, "2026-03-01T10:00:00.5Z"},
      {"UTC", 123'456'789, "2026-03-01T10:00:00.123456789Z"},
      {"UTC", 1'000, "2026-03-01T10:00:00.000001Z"},
      {"Europe/Copenhagen", 0, "2026-03-01T11:00:00+01:00"},
      {"America/St_Johns", 10, "2026-03-01T06:30:00.00000001-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.nsec));
    withZone(c.tz, [&] { EXPECT_EQ(Logger::formatTime({t, c.nsec}), c.want); });
  }
}

TEST(LoggerLine, KeysInOrderAndJsonEscapes) {
  withZone("UTC", [] {
    const std::string line = Logger::formatLine(
        {1772359200, 0}, "ERROR", "failed to open database",
        {{"error", "pragma \"PRAGMA journal_mode=WAL;\": <a> & b\n"}, {"db", "x\x01y"}});
    EXPECT_EQ(line,
              "{\"time\":\"2026-03-01T10:00:00Z\",\"level\":\"ERROR\",\"msg\":\"failed to open "
              "database\",\"error\":\"pragma \\\"PRAGMA journal_mode=WAL;\\\": <a> & b\\n\","
              "\"db\":\"x\\u0001y\"}\n");
  });
}

// The log's escapes differ from the API answers' in two ways: < > & stay, and backspace and
// form feed are \u escapes.
TEST(LoggerLine, EscapesOfTheLogNotOfTheAnswers) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"\b\f", R"("\u0008\u000c")"},
      {"<&>", R"("<&>")"},
      {"\x7f", "\"\x7f\""},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", R"("a\u2028z\u2029")"},
      {"\xc3\xa9\xc3", "\"\xc3\xa9\\ufffd\""},
  };
  withZone("UTC", [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.want);
      EXPECT_EQ(
          Logger::formatLine({0, 0}, "INFO", c.in, {}),
          std::string(R"({"time":"1970-01-01T00:00:00Z","level":"INFO","msg":)") + c.want + "}\n");
    }
  });
}

TEST(LoggerLine, InvalidUtf8BecomesReplacement) {
  withZone("UTC", [] {
    const std::string line = Logger::formatLine({0, 0}, "INFO", "m", {{"db", "a\xff"}});
    EXPECT_NE(line.find("\"db\":\"a\\ufffd\""), std::string::npos) << line;
  });
}

}  // namespace
}  // namespace vantrel::app
