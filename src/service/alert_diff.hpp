#pragma once
// Alert diffs: what changed between two readings of one selection's alert lines, as the events
// a live feed or a webhook sends, and the normalised selection key under which readings of the
// same selection are shared.
//
// A line is known by its GL code (one selection is one department, so a GL code appears at most
// once). Compared with the previous reading, a line that entered the alert set or whose JSON
// differs in any field (figures, status, description) gives an Alert event with the line as it
// is now; a line that left the set gives a Clear event with the line as it last was. Alert
// events come in the order of the current lines (report order), then the Clear events in the
// order of the previous lines. Each event's Json is the line exactly as the alerts answer writes
// that element: one line of JSON without a line feed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "model/records.hpp"
#include "service/variance_service.hpp"

namespace vantrel::service {

// One alerts selection after the query's fallbacks: equal keys select the same lines.
// The threshold is kept normalised (-0 as 0, every NaN as one NaN), so it compares and hashes
// by value; a NaN threshold selects nothing, and all such selections share one key.
struct AlertSelection {
  VarianceFilter Filter;
  double ThresholdPct = 0;

  // The selection of `f` with `thresholdPct`, normalised.
  static AlertSelection of(VarianceFilter f, double thresholdPct);

  friend bool operator==(const AlertSelection& a, const AlertSelection& b);
};

struct AlertSelectionHash {
  std::size_t operator()(const AlertSelection& s) const noexcept;
};

enum class AlertEventKind { Alert, Clear };

struct AlertEvent {
  AlertEventKind Kind = AlertEventKind::Alert;
  std::string GLCode;
  std::string Json;  // the AlertThreshold element as the alerts answer writes it
};

// "alert" or "clear".
const char* eventName(AlertEventKind k);

using AlertLines = std::vector<model::AlertThreshold>;

// The events that turn `before` into `after`; empty when nothing changed. An absent list (no
// line qualifies) is the same as an empty one. Fails only when a line cannot be written as JSON
// (a figure that is not finite), as the alerts answer would.
[[nodiscard]] Result<std::vector<AlertEvent>> diffAlerts(
    std::span<const model::AlertThreshold> before, std::span<const model::AlertThreshold> after);

// The alert lines as the alerts answer's JSON array, "[]" when there are none (no line feed).
[[nodiscard]] Result<std::string> alertsJson(std::span<const model::AlertThreshold> lines);

}  // namespace vantrel::service
