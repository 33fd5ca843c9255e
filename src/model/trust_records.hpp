#pragma once
// The records of the audit trail, change sets, period locks and API tokens, and their JSON
// field tables.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "model/field.hpp"
#include "model/records.hpp"

namespace vantrel::model {

// One recorded change: a row of one table before and after it (null for none).
struct AuditEntry {
  std::int64_t ID = 0;
  std::int64_t ChangeSet = 0;
  std::string At;  // RFC 3339, UTC, to the millisecond
  std::string Actor;
  std::string Action;
  std::string Table;
  std::int64_t RowID = 0;
  RowImage Before;
  RowImage After;
};

constexpr auto jsonFields(std::type_identity<AuditEntry>) {
  using R = AuditEntry;
  return std::tuple{
      field("id", &R::ID),        field("change_set", &R::ChangeSet), field("at", &R::At),
      field("actor", &R::Actor),  field("action", &R::Action),        field("table", &R::Table),
      field("row_id", &R::RowID), field("before", &R::Before),        field("after", &R::After),
  };
}

// A closed fiscal month: its actuals and the budget lines of every version, or of one.
struct PeriodLock {
  std::int64_t ID = 0;
  std::int64_t FiscalYear = 0;
  std::int64_t FiscalPeriod = 0;
  std::optional<std::string> Version;  // null: every version, and the actuals
  std::string LockedAt;
  std::string LockedBy;  // the token's name; empty without tokens
};

constexpr auto jsonFields(std::type_identity<PeriodLock>) {
  using R = PeriodLock;
  return std::tuple{
      field("id", &R::ID),
      field("fiscal_year", &R::FiscalYear),
      field("fiscal_period", &R::FiscalPeriod),
      field("version", &R::Version),
      field("locked_at", &R::LockedAt),
      field("locked_by", &R::LockedBy),
  };
}

// The body of POST /api/v1/locks.
struct LockRequest {
  std::int64_t FiscalYear = 0;
  std::int64_t FiscalPeriod = 0;
  std::string Version;  // empty: every version, and the actuals
};

constexpr auto jsonFields(std::type_identity<LockRequest>) {
  using R = LockRequest;
  return std::tuple{
      field("fiscal_year", &R::FiscalYear),
      field("fiscal_period", &R::FiscalPeriod),
      field("version", &R::Version),
  };
}

// The answer of a revert: the change set it made and the rows it restored.
struct RevertResult {
  std::optional<std::int64_t> ChangeSet;  // null when nothing needed restoring
  std::int64_t Restored = 0;
};

constexpr auto jsonFields(std::type_identity<RevertResult>) {
  using R = RevertResult;
  return std::tuple{
      field("change_set", &R::ChangeSet),
      field("restored", &R::Restored),
  };
}

// A row that a later change set has changed since the change set being reverted.
struct RevertConflict {
  std::string Table;
  std::int64_t RowID = 0;
  std::int64_t ChangeSet = 0;  // the first later change set that changed it
};

constexpr auto jsonFields(std::type_identity<RevertConflict>) {
  using R = RevertConflict;
  return std::tuple{
      field("table", &R::Table),
      field("row_id", &R::RowID),
      field("change_set", &R::ChangeSet),
  };
}

// The 409 answer of a revert refused for later changes.
struct RevertRefusal {
  std::string Error;
  std::vector<RevertConflict> Rows;
};

constexpr auto jsonFields(std::type_identity<RevertRefusal>) {
  using R = RevertRefusal;
  return std::tuple{
      field("error", &R::Error),
      field("rows", &R::Rows),
  };
}

// An API token as listed: never the token nor its hash.
struct TokenInfo {
  std::string Name;
  std::string Role;  // read, write or admin
  std::string CreatedAt;
};

constexpr auto jsonFields(std::type_identity<TokenInfo>) {
  using R = TokenInfo;
  return std::tuple{
      field("name", &R::Name),
      field("role", &R::Role),
      field("created_at", &R::CreatedAt),
  };
}

}  // namespace vantrel::model
