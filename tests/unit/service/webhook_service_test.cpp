#include "service/webhook_service.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace vantrel::service {
namespace {

TEST(WebhookRetry, DoublesFromTheBaseUpToTheCapAndGivesUpAfterADay) {
  const WebhookSettings s;  // 1 s doubling, at most 1 h, given up after 24 h
  constexpr std::int64_t kHour = 3600 * 1000;
  constexpr std::int64_t t0 = 1'700'000'000'000;  // the event's making
  struct Case {
    std::int64_t attemptsBefore, now;
    std::optional<std::int64_t> next;
  };
  const Case cases[] = {
      {0, t0, t0 + 1000},         // the first failure: 1 s later
      {1, t0 + 1000, t0 + 3000},  // then 2 s
      {5, t0 + 60'000, t0 + 60'000 + 32'000},
      {12, t0 + kHour, t0 + 2 * kHour},            // 4096 s capped at an hour
      {1000, t0 + 2 * kHour, t0 + 3 * kHour},      // no overflow however many attempts
      {30, t0 + 23 * kHour + 1, t0 + 24 * kHour},  // the last one at the day's end exactly
      {31, t0 + 24 * kHour, std::nullopt},         // a day old: given up
      {2, t0 + 30 * kHour, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextAttemptMs(s, t0, c.attemptsBefore, c.now), c.next)
        << c.attemptsBefore << " attempts, at +" << c.now - t0 << " ms";
  }
}

}  // namespace
}  // namespace vantrel::service
