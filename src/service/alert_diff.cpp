/*
 * Turns two readings of alert lines into events by comparing their encoded JSON, not their fields.
 * diffAlerts indexes the earlier reading by GL code and strikes out each code it meets in the
 * later one, so whatever remains in the index has left the set. Selection keys follow one rule:
 * AlertSelection::of normalises the threshold first, and equality and hash then both rely on its
 * bits.
 */
#include "service/alert_diff.hpp"

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "model/json_codec.hpp"

namespace vantrel::service {

AlertSelection AlertSelection::of(VarianceFilter f, double thresholdPct) {
  // NaNs can differ in sign and payload, which a comparison of bits would take for different
  // selections.
  if (std::isnan(thresholdPct)) thresholdPct = std::numeric_limits<double>::quiet_NaN();
  if (thresholdPct == 0) thresholdPct = 0;  // -0 selects what 0 selects
  return AlertSelection{.Filter = std::move(f), .ThresholdPct = thresholdPct};
}

bool operator==(const AlertSelection& a, const AlertSelection& b) {
  // Bit equality: normalised thresholds are equal exactly when their bits are (NaN included).
  return a.Filter.FiscalYear == b.Filter.FiscalYear &&
         a.Filter.FiscalPeriod == b.Filter.FiscalPeriod &&
         std::bit_cast<std::uint64_t>(a.ThresholdPct) ==
             std::bit_cast<std::uint64_t>(b.ThresholdPct) &&
         a.Filter.DeptCode == b.Filter.DeptCode && a.Filter.Version == b.Filter.Version;
}

std::size_t AlertSelectionHash::operator()(const AlertSelection& s) const noexcept {
  std::size_t h = std::hash<std::string_view>{}(s.Filter.DeptCode);
  // The shifts of h make the result depend on order; a bare xor would cancel out two equal hashes.
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string_view>{}(s.Filter.Version));
  mix(static_cast<std::size_t>(s.Filter.FiscalYear));
  mix(static_cast<std::size_t>(s.Filter.FiscalPeriod));
  mix(static_cast<std::size_t>(std::bit_cast<std::uint64_t>(s.ThresholdPct)));
  return h;
}

const char* eventName(AlertEventKind k) {
  return k == AlertEventKind::Alert ? "alert" : "clear";
}

Result<std::vector<AlertEvent>> diffAlerts(std::span<const model::AlertThreshold> before,
                                           std::span<const model::AlertThreshold> after) {
  std::vector<AlertEvent> events;
  std::unordered_map<std::string_view, const model::AlertThreshold*> previous;
  previous.reserve(before.size());
  // The keys are views into the strings of before, so nothing is copied; emplace keeps the first
  // line of a repeated code.
  for (const auto& line : before) previous.emplace(line.GLCode, &line);

  for (const auto& line : after) {
    auto now = model::encodeJSON(line);
    if (!now) return fail(std::move(now.error()));
    const auto found = previous.find(line.GLCode);
    if (found != previous.end()) {
      auto was = model::encodeJSON(*found->second);
      // Erased even when unchanged, or the loop below would report the line as cleared. With A and
      // B before, and a changed B and new C after, the events are Alert B, Alert C, Clear A.
      previous.erase(found);
      if (was && *was == *now) continue;
    }
    events.push_back(AlertEvent{AlertEventKind::Alert, line.GLCode, std::move(*now)});
  }
  // Walks the span because the unordered map has lost the report order.
  for (const auto& line : before) {
    if (!previous.contains(line.GLCode)) continue;
    auto was = model::encodeJSON(line);
    if (!was) return fail(std::move(was.error()));
    events.push_back(AlertEvent{AlertEventKind::Clear, line.GLCode, std::move(*was)});
  }
  return events;
}

Result<std::string> alertsJson(std::span<const model::AlertThreshold> lines) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const auto& line : lines) model::encodeInto(w, line);
  w.endArray();
  // One check after the last write covers the whole array.
  if (!w.ok()) return fail(w.error());
  return out;
}

}  // namespace vantrel::service
