#include "service/report_arithmetic.hpp"

#include <cmath>

namespace vantrel::service {

namespace {

// Smaller differences count as on budget; compared unrounded, so near the boundary the
// representation of the amounts decides.
constexpr double kOnBudgetTolerance = 0.01;

}  // namespace

double percentage(double variance, double base) {
  const double q = (variance / base) * 10000;
  return std::round(q) / 100;  // std::round: ties away from zero
}

std::optional<double> percentageOf(double variance, double base) {
  if (base == 0) return std::nullopt;
  return percentage(variance, base);
}

model::VarianceStatus computeStatus(double varAbs, bool favourHigh) {
  if (std::fabs(varAbs) < kOnBudgetTolerance) return "on_budget";
  if ((favourHigh && varAbs > 0) || (!favourHigh && varAbs < 0)) return "favourable";
  return "unfavourable";
}

}  // namespace vantrel::service
