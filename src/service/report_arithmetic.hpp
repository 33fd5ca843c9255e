#pragma once
// The arithmetic every variance figure follows, in one place for the variance report, its
// alerts and the reports over ranges of months: the percentage of a base with two decimals and
// the status of a difference.

#include <optional>
#include <string_view>

#include "model/records.hpp"

namespace vantrel::service {

// Every report is in this currency, whatever currencies its amounts carry; they are summed as
// they stand.
inline constexpr std::string_view kReportCurrency = "DKK";

// The variance in percent of `base` with two decimals. REQUIRES: base != 0. The division comes
// first and ties round away from zero, keeping the sign, so a tiny negative variance gives -0.
double percentage(double variance, double base);

// The percentage, or nothing when the base is zero (either sign).
std::optional<double> percentageOf(double variance, double base);

// "on_budget" when |varAbs| < 0.01 (unrounded), else "favourable" when the difference goes the
// way the account favours (up for favourHigh, down otherwise), else "unfavourable".
model::VarianceStatus computeStatus(double varAbs, bool favourHigh);

}  // namespace vantrel::service
