#pragma once
// Period locks: closed fiscal months. While a month is locked, no change to its actuals, nor
// to its budget lines (of every version, or of the one version the lock names), is stored:
// the change fails with "fiscal month 2026-03 is locked". The check runs in the transaction of
// each change, as a TEMP trigger of the writer connection (a batch, which takes its table's
// triggers off, checks its months itself, once: MonthLocks), so a lock and a change racing
// each other never both succeed.
//
// LockRepo is the only code that reads and writes the period_locks table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "model/trust_records.hpp"
#include "store/db.hpp"

namespace vantrel::store {

class Connection;
class Transaction;

class LockRepo {
 public:
  explicit LockRepo(Db& db) : db_(db) {}

  // Locks the month (for one version, or with an empty version for all and the actuals),
  // recording the Context's actor; nothing when that very lock exists already.
  [[nodiscard]] Result<std::optional<model::PeriodLock>> Create(
      const Context& ctx, const model::LockRequest& req) const;
  // Every lock, in id order.
  [[nodiscard]] Result<std::vector<model::PeriodLock>> List(const Context& ctx) const;
  // Removes the lock; false when there is none with this id.
  [[nodiscard]] Result<bool> Delete(const Context& ctx, std::int64_t id) const;

 private:
  Db& db_;
};

// The text of a change refused for a locked month ("fiscal month 2026-03 is locked"), when
// that is what `e` is, whatever prefixes it carries.
std::optional<std::string> lockRefusal(const Error& e);

// The text a batch gives a row whose statement failed with `e`: a lock's refusal as it is,
// any other failure as the store wrote it.
std::string rowErrorText(const Error& e);
// True for a text that is a lock's refusal ("fiscal month 2026-03 is locked").
bool isLockRefusal(std::string_view text);

// The locks in force, read once by a batch that checks its months itself (its table's row
// triggers taken off, see Transaction::takeRowTriggers).
class MonthLocks {
 public:
  [[nodiscard]] static Result<MonthLocks> read(Transaction& txn);
  // Whether a change to an actual of the month is refused.
  bool actualsLocked(std::int64_t year, std::int64_t period) const;
  // Whether a change to a budget line of the month and version is refused.
  bool budgetLocked(std::int64_t year, std::int64_t period, std::string_view version) const;
  bool empty() const { return locks_.empty(); }

 private:
  struct Lock {
    std::int64_t year, period;
    std::string version;  // empty: every version and the actuals
  };
  std::vector<Lock> locks_;
};

// The refusal of a change to a locked month, as the row triggers raise it.
Error lockedMonthError(std::int64_t year, std::int64_t period);

// Installs the check on the writer connection; does nothing when the file has no
// period_locks table yet. REQUIRES: no transaction is open on `conn`.
[[nodiscard]] Result<void> installLockRules(Connection& conn);

}  // namespace vantrel::store
