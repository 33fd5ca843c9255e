// The batch import of actual figures: every row checked, then the scopes it names read once,
// then its deletes, inserts, updates, audit entries and totals in one transaction.

#include "store/actuals_repo.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/text.hpp"
#include "store/audit_trail.hpp"
#include "store/batch_totals.hpp"
#include "store/budget_repo.hpp"
#include "store/lock_repo.hpp"
#include "store/migrate.hpp"
#include "store/transaction.hpp"

namespace vantrel::store {

namespace {

// The statements of a batch: its inserts, with ?1 the batch's time (ingested_at), and its
// updates by id, which take amount, currency and source.
constexpr std::string_view kBatchInsertHead =
    "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount, "
    "currency, source, ingested_at) VALUES ";
constexpr std::string_view kBatchUpdateHead =
    "UPDATE actuals SET amount = v.column2, currency = v.column3, source = v.column4 FROM "
    "(VALUES ";
constexpr std::string_view kBatchUpdateTail = ") AS v WHERE actuals.id = v.column1";

constexpr std::string_view kDepartmentCodesSQL = "SELECT code, id FROM departments";
constexpr std::string_view kGLAccountCodesSQL = "SELECT code, id FROM gl_accounts";

// The figures of one department's month, through the key's index.
constexpr std::string_view kScopeSQL =
    "SELECT id, gl_account_id, amount, currency, source, ingested_at FROM actuals WHERE "
    "fiscal_year=? AND fiscal_period=? AND department_id=?";

// The key of a figure, and a department's month: the scope of a replace and of the totals.
struct Key {
  std::int64_t year, period, dept, gl;
  auto operator<=>(const Key&) const = default;
};
struct Scope {
  std::int64_t dept, year, period;
  bool operator==(const Scope&) const = default;
};
struct ScopeHash {
  std::size_t operator()(const Scope& s) const noexcept {
    return batch::hashKey({s.dept, s.year, s.period});
  }
};
using Scopes = std::unordered_set<Scope, ScopeHash>;

// A row that passed the checks, with its ids.
struct Resolved {
  std::size_t index;
  std::int64_t row, dept, gl;
};

// A figure stored in a scope the batch names, as it was before the batch; its texts are held
// once per batch.
struct Stored {
  Key key;
  std::int64_t id;
  double amount;
  std::uint32_t currency, source, ingestedAt;  // in the batch's Texts
};

// What a checked row does to the table.
enum class Effect : std::uint8_t { kUnchanged, kInsert, kUpdate, kRefused };

// Makes the kept totals of `scope` again by the statements alone: one sum per type, or, for a
// sum beyond 64 bits, line by line. `clear` has run.
Result<void> sumTotals(Transaction& txn, const TotalsRefill& refill, const Scope& s) {
  auto sum = txn.prepare(refill.sum);
  if (!sum) return fail(sum.error());
  auto summed = sum->exec({s.year, s.dept, s.period});
  if (summed) return {};
  // A sum beyond 64 bits: the failed statement stored nothing, and the line by line fill
  // keeps the triggers' own arithmetic. Any other failure is the batch's.
  if (summed.error().text.find("integer overflow") == std::string::npos) {
    return fail(summed.error());
  }
  auto fill = txn.prepare(refill.fill);
  if (!fill) return fail(fill.error());
  if (auto r = fill->exec({s.year, s.dept, s.period}); !r) return fail(r.error());
  return {};
}

// One batch inside its transaction: every row checked before anything is written (a rejected
// batch costs no writes); then the figures stored in the scopes it names are read once, which
// tells each row's effect (insert, update or nothing), the figures a replace deletes, and the
// images the audit trail records of them; then the locks of its months, the deletes, the
// inserts and updates, the trail's entries and the totals.
class Import {
 public:
  Import(std::span<const ActualRow> rows, BatchOptions options, batch::RowErrors& errors,
         BatchResult& out)
      : rows_(rows), options_(options), errors_(errors), out_(out) {}

  Result<TxnEnd> run(Transaction& txn) {
    if (auto r = check(txn); !r) return fail(r.error());
    if (errors_.any()) return TxnEnd::kRollback;
    if (auto r = write(txn); !r) return fail(r.error());
    if (errors_.any() || options_.dryRun) return TxnEnd::kRollback;
    if (refill_) {
      if (auto r = refillTotals(txn); !r) return fail(r.error());
    }
    if (auto r = txn.restoreRowTriggers(); !r) return fail(r.error());
    return TxnEnd::kCommit;
  }

  // The ceiling's statements (see ActualsRepo).
  static std::string insertSQL(std::size_t rows) {
    return std::string(kBatchInsertHead) +
           batch::valuesList(rows, ActualsRepo::kBatchInsertColumns, 1);
  }
  static std::string updateSQL(std::size_t rows) {
    return std::string(kBatchUpdateHead) +
           batch::valuesList(rows, ActualsRepo::kBatchUpdateColumns, 0) +
           std::string(kBatchUpdateTail);
  }

 private:
  Result<void> check(Transaction& txn) {
    auto depts = batch::loadCodes(txn, kDepartmentCodesSQL);
    if (!depts) return fail(depts.error());
    auto gls = batch::loadCodes(txn, kGLAccountCodesSQL);
    if (!gls) return fail(gls.error());
    todo_.reserve(rows_.size());
    keys_.reserve(rows_.size());
    auto dept = depts->end();
    Scope last{0, 0, 0};
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const ActualRow& r = rows_[i];
      const std::int64_t no = batch::rowNumber(r, i);
      if (errors_.rejectedBefore(no)) continue;
      // The department first, as the single ingest checks it.
      // Rows come grouped by department, as a rule: the last one's is looked at first.
      if (dept == depts->end() || dept->first != r.deptCode) dept = depts->find(r.deptCode);
      if (dept == depts->end()) {
        errors_.add(no, "department " + quote(r.deptCode) + " not found");
        continue;
      }
      const auto gl = gls->find(r.glCode);
      if (gl == gls->end()) {
        errors_.add(no, "GL account " + quote(r.glCode) + " not found");
        continue;
      }
      keys_.add(Key{r.fiscalYear, r.fiscalPeriod, dept->second, gl->second}, no);
      // Rows come grouped by department and month, as a rule: one look per group.
      if (const Scope scope{dept->second, r.fiscalYear, r.fiscalPeriod}; !(scope == last)) {
        named_.insert(scope);
        last = scope;
      }
      todo_.push_back(Resolved{i, no, dept->second, gl->second});
    }
    keys_.findRepeats([&](std::int64_t row, std::int64_t first) {
      errors_.add(
          row, "the same department, GL account, year and month as row " + std::to_string(first));
    });
    return {};
  }

  // The figures stored in the scopes the batch names, sorted by key.
  Result<void> readStored(Transaction& txn) {
    auto list = txn.prepare(kScopeSQL);
    if (!list) return fail(list.error());
    // As many as the batch has rows, as a rule (a batch over stored months): no growth past it.
    stored_.reserve(todo_.size());
    Stored s{};
    std::string currency, source, ingestedAt;
    // In key order, so that the figures come sorted (the index gives each scope's in GL order).
    std::vector<Scope> scopes(named_.begin(), named_.end());
    std::sort(scopes.begin(), scopes.end(), [](const Scope& a, const Scope& b) {
      return std::tie(a.year, a.period, a.dept) < std::tie(b.year, b.period, b.dept);
    });
    for (const Scope& scope : scopes) {
      auto r = list->query({scope.year, scope.period, scope.dept}, [&](const Row& row) {
        if (auto c = row.scanAll(s.id, s.key.gl, s.amount, currency, source, ingestedAt); !c) {
          return c;
        }
        s.key.year = scope.year;
        s.key.period = scope.period;
        s.key.dept = scope.dept;
        s.currency = texts_.add(currency);
        s.source = texts_.add(source);
        s.ingestedAt = texts_.add(ingestedAt);
        stored_.push_back(s);
        return Result<void>{};
      });
      if (!r) return fail(r.error());
    }
    auto byKey = [](const Stored& a, const Stored& b) { return a.key < b.key; };
    if (!std::is_sorted(stored_.begin(), stored_.end(), byKey)) {
      std::sort(stored_.begin(), stored_.end(), byKey);
    }
    return {};
  }

  // The stored row of `key`, if any. Rows come in key order as a rule: the search starts at
  // the place the last one ended.
  const Stored* findStored(const Key& key) const {
    const std::size_t n = stored_.size();
    std::size_t i = std::min(hint_, n);
    const bool fits = (i == n || !(stored_[i].key < key)) && (i == 0 || stored_[i - 1].key < key);
    if (!fits) {
      i = static_cast<std::size_t>(
          std::lower_bound(stored_.begin(), stored_.end(), key,
                           [](const Stored& s, const Key& k) { return s.key < k; }) -
          stored_.begin());
    }
    hint_ = i;
    if (i == n || !(stored_[i].key == key)) return nullptr;
    hint_ = i + 1;
    return &stored_[i];
  }

  // Each row's effect, and the figures a replace deletes; a row of a locked month is refused,
  // and a delete of one refuses the batch.
  Result<void> plan(const MonthLocks* locks) {
    if (options_.replace) {
      for (const Stored& s : stored_) {
        if (keys_.contains(s.key)) continue;
        if (locks != nullptr && locks->actualsLocked(s.key.year, s.key.period)) {
          return fail(lockedMonthError(s.key.year, s.key.period));
        }
        gone_.push_back(&s);
      }
    }
    effects_.resize(todo_.size(), Effect::kUnchanged);
    for (std::size_t i = 0; i < todo_.size(); ++i) {
      const Resolved& t = todo_[i];
      const ActualRow& r = rows_[t.index];
      if (locks != nullptr && locks->actualsLocked(r.fiscalYear, r.fiscalPeriod)) {
        errors_.add(t.row, lockedMonthError(r.fiscalYear, r.fiscalPeriod).text);
        effects_[i] = Effect::kRefused;
        continue;
      }
      const Stored* s = findStored(Key{r.fiscalYear, r.fiscalPeriod, t.dept, t.gl});
      if (s == nullptr) {
        effects_[i] = Effect::kInsert;
        inserts_.push_back(i);
      } else if (s->amount != r.amount || texts_.at(s->currency) != r.currency ||
                 texts_.at(s->source) != r.source) {
        effects_[i] = Effect::kUpdate;
        updates_.push_back(i);
      }
    }
    return {};
  }

  Result<void> write(Transaction& txn) {
    // Per row, the totals' triggers would take most of the batch's time; the totals are made
    // again set by set instead, unless another trigger must see every row.
    const TotalsRefill refill = actualTotalsRefill();
    const std::string_view tables[] = {"actuals", "actual_totals"};
    auto suspended = txn.suspendTriggers(tables, refill.triggers);
    if (!suspended) return fail(suspended.error());
    refill_ = *suspended;
    // The trail and the locks, row by row, would take as long again: the batch does their
    // work itself.
    auto own = txn.takeRowTriggers("actuals");
    if (!own) return fail(own.error());
    if (auto r = readStored(txn); !r) return r;
    std::optional<MonthLocks> locks;
    if (own->locks) {
      auto read = MonthLocks::read(txn);
      if (!read) return fail(read.error());
      if (!read->empty()) locks = std::move(*read);
    }
    if (auto r = plan(locks ? &*locks : nullptr); !r) return r;
    keys_.release();  // the batch's largest part but for its rows, not needed from here on

    auto del = txn.prepare(ActualsRepo::DeleteSQL());
    if (!del) return fail(del.error());
    for (const Stored* s : gone_) {
      if (auto r = del->exec({s->id}); !r) return fail(r.error());
      touched_.insert(Scope{s->key.dept, s->key.year, s->key.period});
    }
    out_.deleted = static_cast<std::int64_t>(gone_.size());

    auto now = batch::storedNow(txn);
    if (!now) return fail(now.error());
    now_ = *now;
    newIDs_.resize(inserts_.size());
    auto inserted = batch::runChunked(
        txn, inserts_.size(), &insertSQL, now_, ActualsRepo::kBatchInsertColumns,
        [&](Transaction::Statement& stmt, int first, std::size_t i) {
          const Resolved& t = todo_[inserts_[i]];
          const ActualRow& r = rows_[t.index];
          return stmt.bind(
              first, {r.fiscalYear, r.fiscalPeriod, t.dept, t.gl, r.amount, r.currency, r.source});
        },
        // A value the schema refuses rejects its row; the rows after it are still checked.
        [&](std::size_t i, const Error& e) {
          errors_.add(todo_[inserts_[i]].row, rowErrorText(e));
        },
        [&](std::size_t from, std::size_t n, std::int64_t lastID) {
          for (std::size_t k = 0; k < n; ++k) {
            newIDs_[from + k] = lastID - static_cast<std::int64_t>(n - 1 - k);
          }
          touch(inserts_, from, n);
        });
    if (!inserted) return fail(inserted.error());
    auto updated = batch::runChunked(
        txn, updates_.size(), &updateSQL, {}, ActualsRepo::kBatchUpdateColumns,
        [&](Transaction::Statement& stmt, int first, std::size_t i) {
          const Resolved& t = todo_[updates_[i]];
          const ActualRow& r = rows_[t.index];
          const Stored* s = findStored(Key{r.fiscalYear, r.fiscalPeriod, t.dept, t.gl});
          return stmt.bind(first, {s->id, r.amount, r.currency, r.source});
        },
        [&](std::size_t i, const Error& e) {
          errors_.add(todo_[updates_[i]].row, rowErrorText(e));
        },
        [&](std::size_t from, std::size_t n, std::int64_t) { touch(updates_, from, n); });
    if (!updated) return fail(updated.error());
    if (errors_.any()) return {};
    out_.inserted = static_cast<std::int64_t>(inserts_.size());
    out_.updated = static_cast<std::int64_t>(updates_.size());
    out_.unchanged = static_cast<std::int64_t>(todo_.size() - inserts_.size() - updates_.size());
    if (own->audit && !options_.dryRun) return record(txn);
    return {};
  }

  // The trail's entries, in the order the triggers would write them: the deletes, then the
  // rows in order.
  Result<void> record(Transaction& txn) {
    const AuditedTable* table = findAuditedTable("actuals");
    if (table == nullptr) return fail("audit trail: actuals are not audited");
    AuditLog log(txn, *table);
    auto image = [&](const Stored& s, Cell(&cells)[9]) {
      cells[0] = integerCell(s.id);
      cells[1] = integerCell(s.key.year);
      cells[2] = integerCell(s.key.period);
      cells[3] = integerCell(s.key.dept);
      cells[4] = integerCell(s.key.gl);
      cells[5] = realCell(s.amount);
      cells[6] = textCell(texts_.at(s.currency));
      cells[7] = textCell(texts_.at(s.source));
      cells[8] = textCell(texts_.at(s.ingestedAt));
    };
    Cell before[9], after[9];
    for (const Stored* s : gone_) {
      image(*s, before);
      if (auto r = log.add(AuditLog::Change::kDelete, s->id, before, {}); !r) return r;
    }
    std::size_t nextInsert = 0;
    for (std::size_t i = 0; i < todo_.size(); ++i) {
      if (effects_[i] != Effect::kInsert && effects_[i] != Effect::kUpdate) continue;
      const Resolved& t = todo_[i];
      const ActualRow& r = rows_[t.index];
      if (effects_[i] == Effect::kInsert) {
        const std::int64_t id = newIDs_[nextInsert++];
        after[0] = integerCell(id);
        after[1] = integerCell(r.fiscalYear);
        after[2] = integerCell(r.fiscalPeriod);
        after[3] = integerCell(t.dept);
        after[4] = integerCell(t.gl);
        after[5] = realCell(r.amount);
        after[6] = textCell(r.currency);
        after[7] = textCell(r.source);
        after[8] = textCell(now_);
        if (auto a = log.add(AuditLog::Change::kInsert, id, {}, after); !a) return a;
        continue;
      }
      const Stored& s = *findStored(Key{r.fiscalYear, r.fiscalPeriod, t.dept, t.gl});
      image(s, before);
      image(s, after);
      after[5] = realCell(r.amount);
      after[6] = textCell(r.currency);
      after[7] = textCell(r.source);
      if (auto a = log.add(AuditLog::Change::kUpdate, s.id, before, after); !a) return a;
    }
    return log.flush();
  }

  // Makes the kept totals of each scope the batch changed again (it runs with the triggers
  // off), summed here from the figures the scope holds now: the stored ones the batch left as
  // they were, its updates and its inserts.
  Result<void> refillTotals(Transaction& txn) {
    const TotalsRefill refill = actualTotalsRefill();
    auto types = batch::AccountTypes::read(txn);
    if (!types) return fail(types.error());
    types_ = std::move(*types);
    batch::ScopedSums<Scope, ScopeHash> sums(*types_, touched_);
    std::vector<bool> replaced(stored_.size(), false);  // by the batch's amount, or deleted
    for (const Stored* s : gone_) replaced[static_cast<std::size_t>(s - stored_.data())] = true;
    for (const std::vector<std::size_t>* which : {&inserts_, &updates_}) {
      for (std::size_t i : *which) {
        const Resolved& t = todo_[i];
        const ActualRow& r = rows_[t.index];
        if (which == &updates_) {
          const Stored* s = findStored(Key{r.fiscalYear, r.fiscalPeriod, t.dept, t.gl});
          replaced[static_cast<std::size_t>(s - stored_.data())] = true;
        }
        sums.add(Scope{t.dept, r.fiscalYear, r.fiscalPeriod}, t.gl, r.amount);
      }
    }
    for (std::size_t k = 0; k < stored_.size(); ++k) {
      const Stored& s = stored_[k];
      if (!replaced[k]) sums.add(Scope{s.key.dept, s.key.year, s.key.period}, s.key.gl, s.amount);
    }

    auto clear = txn.prepare(refill.clear);
    if (!clear) return fail(clear.error());
    auto put = txn.prepare(refill.put);
    if (!put) return fail(put.error());
    std::vector<batch::TypeSums::Total> totals;
    for (const auto& [scope, typeSums] : sums.byScope()) {
      if (auto r = clear->exec({scope.year, scope.dept, scope.period}); !r) return fail(r.error());
      if (!typeSums.totals(totals)) {
        if (auto r = sumTotals(txn, refill, scope); !r) return r;
        continue;
      }
      for (const batch::TypeSums::Total& total : totals) {
        auto r = put->exec({scope.year, scope.dept, scope.period, types_->name(total.type),
                            total.units, total.fraction, total.lines, total.oversized});
        if (!r) return fail(r.error());
      }
    }
    return {};
  }

  // The scopes of rows [from, from + n) of `which`, which a statement changed: their totals
  // are made again.
  void touch(const std::vector<std::size_t>& which, std::size_t from, std::size_t n) {
    Scope last{0, 0, 0};
    for (std::size_t k = from; k < from + n; ++k) {
      const Resolved& t = todo_[which[k]];
      const ActualRow& r = rows_[t.index];
      if (const Scope scope{t.dept, r.fiscalYear, r.fiscalPeriod}; !(scope == last)) {
        touched_.insert(scope);
        last = scope;
      }
    }
  }

  std::span<const ActualRow> rows_;
  const BatchOptions options_;
  batch::RowErrors& errors_;
  BatchResult& out_;
  std::vector<Resolved> todo_;
  batch::KeySet<Key> keys_;
  Scopes named_;  // every department's month the batch names
  batch::Texts texts_;
  std::vector<Stored> stored_;                  // the figures of named_, by key
  mutable std::size_t hint_ = 0;                // see findStored
  std::vector<Effect> effects_;                 // by todo_ index
  std::vector<std::size_t> inserts_, updates_;  // todo_ indexes, in row order
  std::vector<std::int64_t> newIDs_;            // of inserts_
  std::vector<const Stored*> gone_;             // what a replace deletes
  std::string now_;
  Scopes touched_;                            // the scopes it changed
  std::optional<batch::AccountTypes> types_;  // read for the totals; their texts are bound
  bool refill_ = false;                       // the triggers are off: the batch makes the totals
};

}  // namespace

std::string ActualsRepo::BatchInsertSQL(std::size_t rows) {
  return Import::insertSQL(rows);
}

std::string ActualsRepo::BatchUpdateSQL(std::size_t rows) {
  return Import::updateSQL(rows);
}

std::string_view ActualsRepo::BatchScopeSQL() {
  return kScopeSQL;
}

Result<BatchResult> ActualsRepo::ImportBatch(const Context& ctx, std::span<const ActualRow> rows,
                                             BatchOptions options,
                                             std::vector<RowError> preErrors) const {
  BatchResult out;
  out.rows = static_cast<std::int64_t>(rows.size());
  batch::RowErrors errors(std::move(preErrors));
  Import import(rows, options, errors, out);
  auto done = db_.transact(
      ctx, [&](Transaction& txn) { return import.run(txn); },
      // Every id it writes comes from the code maps read inside its transaction.
      TxnOptions{.referencesResolved = true, .pageCacheKiB = batch::pageCacheFor(rows.size())});
  if (!done) return fail(wrap("import actuals: ", done.error()));
  errors.finish(out);
  return out;
}
}  // namespace vantrel::store
