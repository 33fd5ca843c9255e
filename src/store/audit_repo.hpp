#pragma once
// AuditRepo: reads the audit trail (store/audit_trail.hpp) and reverts change sets.
//
// A revert restores every row one change set touched to its image before that change set (a
// row it created is deleted, one it deleted comes back with its id), in one transaction that
// is itself a new change set, each restored row recorded with the action "revert". The rows
// go back in the reverse order of their changes, so a line created after its department goes
// before the department does. It is refused, with nothing changed, when a later change set has
// changed any of those rows since (unless forced), when a restored row would break a rule of
// the schema (a key another row holds now, a department that is gone), and when a month it
// touches is locked.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "model/trust_records.hpp"
#include "store/db.hpp"

namespace vantrel::store {

// A selection of the trail, read in id order one page at a time. Every filter is optional
// (0 or empty: any).
struct AuditFilter {
  std::string table;
  std::int64_t rowId = 0;
  std::string actor;
  std::string since, until;  // "YYYY-MM-DDTHH:MM:SS.mmmZ": at >= since, at < until
  std::int64_t changeSet = 0;
  std::int64_t after = 0;  // only entries with a larger id
  std::int64_t limit = 0;  // at most this many; 0: no limit
};

struct RevertOutcome {
  enum class Status {
    kReverted,      // done: `result`
    kNotFound,      // no change set with this id
    kLaterChanges,  // refused: `conflicts` names the rows changed since
    kRefused,       // refused: `message` says why (a locked month, a rule of the schema)
  };
  Status status = Status::kReverted;
  model::RevertResult result;
  std::vector<model::RevertConflict> conflicts;
  std::string message;
};

class AuditRepo {
 public:
  explicit AuditRepo(Db& db) : db_(db) {}

  // Hands the selected entries to `fn` in id order; an error from `fn` stops the read and is
  // returned unchanged.
  using EachEntry = std::function<Result<void>(const model::AuditEntry&)>;
  [[nodiscard]] Result<void> Each(const Context& ctx, const AuditFilter& filter,
                                  const EachEntry& fn) const;

  // Reverts change set `changeSet` (see above); `force` restores rows that later change sets
  // have changed too. The new change set is the Context's.
  [[nodiscard]] Result<RevertOutcome> Revert(const Context& ctx, std::int64_t changeSet,
                                             bool force) const;

 private:
  Db& db_;
};

}  // namespace vantrel::store
