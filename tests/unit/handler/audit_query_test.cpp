// The times the audit trail's since and until take: RFC 3339 times in any offset and dates,
// read into the trail's own form (UTC, milliseconds), and everything else refused.
#include "handler/audit_query.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::handler {
namespace {

TEST(AuditTime, ReadsRfc3339TimesAndDatesIntoTheTrailsForm) {
  struct Case {
    const char* in;
    const char* want;  // "" for refused
  };
  const Case cases[] = {
      {"2026-03-01", "2026-03-01T00:00:00.000Z"},
      {"2026-03-01T09:30:00Z", "2026-03-01T09:30:00.000Z"},
      {"2026-03-01t09:30:00z", "2026-03-01T09:30:00.000Z"},
      {"2026-03-01T09:30:00.5Z", "2026-03-01T09:30:00.500Z"},
      {"2026-03-01T09:30:00.123987Z", "2026-03-01T09:30:00.123Z"},
      {"2026-03-01T10:30:00+01:00", "2026-03-01T09:30:00.000Z"},
      {"2026-03-01T00:15:00+01:00", "2026-02-28T23:15:00.000Z"},
      {"2024-02-29T23:00:00-02:00", "2024-03-01T01:00:00.000Z"},
      {"2026-02-29", ""},
      {"2026-13-01", ""},
      {"2026-03-01T09:30:00", ""},
      {"2026-03-01T24:00:00Z", ""},
      {"2026-03-01T09:30Z", ""},
      {"2026-03-01T09:30:00.Z", ""},
      {"2026-03-01T09:30:00+0100", ""},
      {"2026-3-1", ""},
      {"yesterday", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(auditTime(c.in).value_or(""), c.want);
  }
}

}  // namespace
}  // namespace vantrel::handler
