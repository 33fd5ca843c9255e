/*
 * Sums amounts by account type in 64-bit integers. AccountTypes::read numbers the distinct types,
 * TypeSums::add splits each amount into whole units and a fraction and adds them under its type's
 * number, and totals() carries the fractions into the units. One overflow spoils the whole
 * TypeSums for good, so totals() then gives nothing for any type.
 */
#include "store/batch_totals.hpp"

#include <cmath>
#include <string>

namespace vantrel::store::batch {

namespace {

constexpr double kOversized = 2305843009213693952.0;      // 2^61
constexpr double kFractionScale = 4611686018427387904.0;  // 2^62
constexpr std::int64_t kLow62 = 4611686018427387903;      // 2^62 - 1
constexpr std::int64_t kLow31 = 2147483647;               // 2^31 - 1

// On overflow the wrapped value stays in `sum`, which must not be used afterwards.
bool addTo(std::int64_t& sum, std::int64_t v) {
  return !__builtin_add_overflow(sum, v, &sum);
}

}  // namespace

Result<AccountTypes> AccountTypes::read(Transaction& txn) {
  AccountTypes out;
  std::int64_t id = 0;
  std::string type;
  auto r = txn.query("SELECT id, type FROM gl_accounts", {}, [&](const Row& row) -> Result<void> {
    if (auto s = row.scanAll(id, type); !s) return s;
    const std::uint32_t number = out.texts_.add(type);
    if (number + 1 > out.names_) out.names_ = number + 1;
    out.types_.emplace(id, number);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

void TypeSums::add(std::uint32_t type, double amount) {
  if (type >= sums_.size()) sums_.resize(type + 1);
  Sum& s = sums_[type];
  // A line's parts: whole units and the fraction in units of 2^-62, both truncated towards
  // zero, or neither past the oversized bound; then normalised to a fraction below 2^62 split
  // into halves of 31 bits.
  std::int64_t units = 0, fraction = 0, oversized = 0;
  if (std::fabs(amount) < kOversized) {
    units = static_cast<std::int64_t>(amount);
    fraction = static_cast<std::int64_t>((amount - static_cast<double>(units)) * kFractionScale);
  } else {
    // NaN and infinities land here too, as they fail the comparison.
    oversized = 1;
  }
  // The arithmetic shift borrows a unit for a negative fraction: -2.5 gives units -2 and fraction
  // -2^61, stored as -3 and +2^61.
  const std::int64_t u = units + (fraction >> 62);
  fits_ = fits_ && addTo(u < 0 ? s.unitsDown : s.unitsUp, u) &&
          addTo(s.high, (fraction & kLow62) >> 31) && addTo(s.low, fraction & kLow31) &&
          addTo(s.lines, 1) && addTo(s.oversized, oversized);
}

bool TypeSums::totals(std::vector<Total>& out) const {
  out.clear();
  if (!fits_) return false;
  for (std::size_t type = 0; type < sums_.size(); ++type) {
    const Sum& s = sums_[type];
    // resize() in add() leaves empty entries for lower type numbers without lines.
    if (s.lines == 0) continue;
    // t = sum(high) + (sum(low) >> 31); units = sum(units) + (t >> 31); fraction =
    // ((t & (2^31 - 1)) << 31) + (sum(low) & (2^31 - 1)).
    std::int64_t t = s.high, units = s.unitsUp + s.unitsDown;
    // Two lines of 0.5 give high = 2^31, so t >> 31 carries one unit and leaves fraction 0.
    if (!addTo(t, s.low >> 31) || !addTo(units, t >> 31)) return false;
    out.push_back(Total{static_cast<std::uint32_t>(type), units,
                        ((t & kLow31) << 31) + (s.low & kLow31), s.lines, s.oversized});
  }
  return true;
}

}  // namespace vantrel::store::batch
