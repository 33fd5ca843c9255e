#pragma once
// The vocabulary of batch imports and paged reads shared by the actuals and budget
// repositories: the rows of a batch by codes, its options and outcome, the row errors that
// reject it, and the filter of a list.
//
// A batch is all or nothing: one transaction on the writer connection, exclusive of other
// writes, that stores every row or none. Rows are numbered from 1 in the order of the span
// unless a row carries its own number (the caller dropped rows it had rejected already).

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "store/transaction.hpp"

namespace vantrel::store {

// One actual figure of a batch, named by codes.
struct ActualRow {
  std::string deptCode, glCode;
  std::int64_t fiscalYear = 0, fiscalPeriod = 0;
  double amount = 0;
  std::string currency, source;
  std::int64_t row = 0;  // its number in the input; 0: its place in the span, from 1
};

// One budget line of a batch. An empty version is "original", an empty currency "DKK".
struct BudgetRow {
  std::string deptCode, glCode;
  std::int64_t fiscalYear = 0, fiscalPeriod = 0;
  std::string version;
  double amount = 0;
  std::string currency, notes, createdBy;
  std::int64_t row = 0;  // as ActualRow::row
};

struct BatchOptions {
  // The batch is the whole truth for each scope it names: stored records of those scopes that
  // it does not contain are deleted. Actuals: department, year and month; budgets:
  // department, year and version.
  bool replace = false;
  // Checks and counts everything, stores nothing.
  bool dryRun = false;
};

struct RowError {
  std::int64_t row;  // numbered from 1
  std::string error;
};

inline constexpr std::size_t kMaxRowErrors = 100;

struct BatchResult {
  std::int64_t rows = 0, inserted = 0, updated = 0, unchanged = 0, deleted = 0;
  std::vector<RowError> errors;  // the first kMaxRowErrors, in row order
  std::int64_t rejected = 0;     // every rejected row; when not 0, nothing was stored
};

// A selection of records read back in id order, one page at a time. Every filter is optional
// (0 or empty: any); codes are matched exactly.
struct ListFilter {
  std::int64_t year = 0, period = 0;
  std::string deptCode, glCode, version;  // version: budgets only
  std::int64_t after = 0;                 // only records with a larger id
  std::int64_t limit = 0;                 // at most this many; 0: no limit (an export)
};

namespace batch {

// The number of the row at `index` of a span.
template <class Row>
std::int64_t rowNumber(const Row& row, std::size_t index) {
  return row.row != 0 ? row.row : static_cast<std::int64_t>(index) + 1;
}

// The row errors of one batch: the caller's own and the store's, merged by row number.
class RowErrors {
 public:
  explicit RowErrors(std::vector<RowError> pre);

  // Whether the caller has rejected the row already; the store then checks it no further.
  bool rejectedBefore(std::int64_t row) const;
  void add(std::int64_t row, std::string error);
  bool any() const { return !errors_.empty(); }

  // Puts the first kMaxRowErrors in row order (the caller's first within a row) and the
  // number of rejected rows into `out`; a rejected batch counts no changes.
  void finish(BatchResult& out);

 private:
  std::vector<RowError> errors_;
  std::vector<std::int64_t> preRows_;  // sorted, distinct
};

struct CodeHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Codes to row ids of one reference table, read once per batch inside its transaction.
using CodeIds = std::unordered_map<std::string, std::int64_t, CodeHash, std::equal_to<>>;

// `sql` selects code and id.
Result<CodeIds> loadCodes(Transaction& txn, std::string_view sql);

// Whether a failed row statement rejects only its row (a constraint, a value out of range);
// anything else fails the batch.
bool rowLevel(const Error& e);

// The keys of a batch's rows, sorted once (not at all when the rows come in key order, as an
// export gives them): which rows repeat a key, and whether a stored record's key is among them.
// Cheaper than a hash set of a few hundred thousand keys, and a third of its memory.
template <class Key>
class KeySet {
 public:
  void reserve(std::size_t n) { entries_.reserve(n); }
  void add(const Key& key, std::int64_t row) { entries_.push_back(Entry{key, row}); }

  // Sorts the keys and calls repeat(row, first) for each row whose key an earlier row holds.
  template <class Repeat>
  void findRepeats(Repeat repeat) {
    if (!std::is_sorted(entries_.begin(), entries_.end())) {
      std::sort(entries_.begin(), entries_.end());
    }
    for (std::size_t first = 0; first < entries_.size();) {
      std::size_t next = first + 1;
      for (; next < entries_.size() && entries_[next].key == entries_[first].key; ++next) {
        repeat(entries_[next].row, entries_[first].row);
      }
      first = next;
    }
  }
  // Gives the memory back, once the keys are no longer asked about.
  void release() { std::vector<Entry>().swap(entries_); }
  // REQUIRES: findRepeats has run.
  bool contains(const Key& key) const {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), key,
                                     [](const Entry& e, const Key& k) { return e.key < k; });
    return at != entries_.end() && at->key == key;
  }

 private:
  struct Entry {
    Key key;
    std::int64_t row;
    auto operator<=>(const Entry&) const = default;
  };
  std::vector<Entry> entries_;
};

// Mixes the parts of a key into one hash.
std::size_t hashKey(std::initializer_list<std::int64_t> parts);

// Rows go to the table through multi-row statements, so that the cost of running a statement
// (its cursors, above all) is shared by up to kChunkRows rows: a batch runs at about twice the
// rate of one statement per row.
inline constexpr std::size_t kChunkRows = 256;

// The rows of the next chunk when `remaining` rows are left: kChunkRows, then falling powers
// of two, so that a table needs at most nine statements, whatever the batch's size.
std::size_t nextChunk(std::size_t remaining);

// The VALUES list of a multi-row statement: `rows` rows, each of `columns` parameters of its
// own (numbered from ?2) followed by `shared` uses of ?1, the one value every row shares (the
// time of the batch).
std::string valuesList(std::size_t rows, std::size_t columns, std::size_t shared);

// Runs `count` rows through the multi-row statements `sqlFor(n)` in chunks (see nextChunk),
// with `shared` bound to ?1 and `bindRow(statement, first, i)` binding row i's columns from
// parameter `first`. A chunk that fails with a row-level error (see rowLevel) runs again row
// by row, and each row that fails goes to `rowFailed(i, error)`. A statement that changed
// anything tells `changed(from, n)` its rows. Answers the number of rows the statements
// changed.
using SqlFor = std::function<std::string(std::size_t rows)>;
using BindRow = std::function<Result<void>(Transaction::Statement&, int first, std::size_t i)>;
using RowFailed = std::function<void(std::size_t i, const Error& error)>;
// `lastInsertId`: the id of the last row the statement inserted, if it inserted any (the rows
// of one statement take consecutive ids).
using RowsChanged = std::function<void(std::size_t from, std::size_t n, std::int64_t lastInsertId)>;
Result<std::int64_t> runChunked(Transaction& txn, std::size_t count, const SqlFor& sqlFor,
                                std::string_view shared, std::size_t columns,
                                const BindRow& bindRow, const RowFailed& rowFailed,
                                const RowsChanged& changed);

// The distinct texts of a batch's stored rows, each held once and named by its number.
class Texts {
 public:
  std::uint32_t add(std::string_view text) {
    const auto at = index_.find(text);
    if (at != index_.end()) return at->second;
    const auto number = static_cast<std::uint32_t>(texts_.size());
    texts_.push_back(index_.emplace(std::string(text), number).first->first);
    return number;
  }
  std::string_view at(std::uint32_t number) const { return texts_[number]; }

 private:
  std::unordered_map<std::string, std::uint32_t, CodeHash, std::equal_to<>> index_;
  std::vector<std::string_view> texts_;  // views of index_'s keys, which do not move
};

// The writer's page cache for a batch of `rows` rows, in KiB (TxnOptions::pageCacheKiB; 0 for a
// batch that the usual cache holds): room for the pages its rows and their index entries fill,
// so that none is written out and read back before the commit; at most 64 MiB.
std::int64_t pageCacheFor(std::size_t rows);

// The current time in the stored form, read from the database as its column defaults would.
Result<std::string> storedNow(Transaction& txn);

}  // namespace batch
}  // namespace vantrel::store
