// The batch import of budget lines: every row checked, then the scopes it names read once,
// then its deletes, inserts, updates, audit entries and totals in one transaction.

#include "store/budget_repo.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/text.hpp"
#include "store/audit_trail.hpp"
#include "store/batch_totals.hpp"
#include "store/lock_repo.hpp"
#include "store/migrate.hpp"
#include "store/transaction.hpp"

namespace vantrel::store {

namespace {

// The statements of a batch: its inserts, with ?1 the batch's time (created_at and
// updated_at), and its updates by id, which take amount, currency and notes, and ?1 as
// updated_at.
constexpr std::string_view kBatchInsertHead =
    "INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, gl_account_id, "
    "amount, currency, notes, created_by, created_at, updated_at) VALUES ";
constexpr std::string_view kBatchUpdateHead =
    "UPDATE budgets SET amount = v.column2, currency = v.column3, notes = v.column4, "
    "updated_at = ?1 FROM (VALUES ";
constexpr std::string_view kBatchUpdateTail = ") AS v WHERE budgets.id = v.column1";

constexpr std::string_view kDepartmentCodesSQL = "SELECT code, id FROM departments";
constexpr std::string_view kGLAccountCodesSQL = "SELECT code, id FROM gl_accounts";

// The lines of one department's month and version, through the key's index; a replacing
// batch reads its scope (department, year, version) month by month.
constexpr std::string_view kScopeMonthSQL =
    "SELECT id, gl_account_id, amount, currency, notes, created_by, created_at, updated_at FROM "
    "budgets WHERE fiscal_year=? AND fiscal_period=? AND version=? AND department_id=?";

constexpr std::string_view kDefaultVersion = "original";
constexpr std::string_view kDefaultCurrency = "DKK";

// The key of a line (the version as its place among the batch's versions), and the scope of
// a replacing batch.
struct Key {
  std::int64_t year, period, version, dept, gl;
  auto operator<=>(const Key&) const = default;
};
struct Scope {
  std::int64_t dept, year, version;
  bool operator==(const Scope&) const = default;
};
struct ScopeHash {
  std::size_t operator()(const Scope& s) const noexcept {
    return batch::hashKey({s.dept, s.year, s.version});
  }
};

struct Resolved {
  std::size_t index;
  std::int64_t row, version, dept, gl;
};

// The month of one department and version: what the batch reads, and the scope of the kept
// totals.
struct Month {
  std::int64_t year, period, version, dept;
  bool operator==(const Month&) const = default;
};
struct MonthHash {
  std::size_t operator()(const Month& m) const noexcept {
    return batch::hashKey({m.year, m.period, m.version, m.dept});
  }
};
using Months = std::unordered_set<Month, MonthHash>;

// A line stored in a month the batch reads, as it was before the batch; its texts are held
// once per batch.
struct Stored {
  Key key;
  std::int64_t id;
  double amount;
  std::uint32_t currency, notes, createdBy, createdAt, updatedAt;  // in the batch's Texts
};

enum class Effect : std::uint8_t { kUnchanged, kInsert, kUpdate, kRefused };

// Makes the kept totals of month `m` again by the statements alone: one sum per type, or, for
// a sum beyond 64 bits, line by line. `clear` has run.
Result<void> sumTotals(Transaction& txn, const TotalsRefill& refill, const Month& m,
                       std::string_view version) {
  auto sum = txn.prepare(refill.sum);
  if (!sum) return fail(sum.error());
  auto summed = sum->exec({m.year, version, m.dept, m.period});
  if (summed) return {};
  // A sum beyond 64 bits: the failed statement stored nothing, and the line by line fill
  // keeps the triggers' own arithmetic. Any other failure is the batch's.
  if (summed.error().text.find("integer overflow") == std::string::npos) {
    return fail(summed.error());
  }
  auto fill = txn.prepare(refill.fill);
  if (!fill) return fail(fill.error());
  if (auto r = fill->exec({m.year, version, m.dept, m.period}); !r) return fail(r.error());
  return {};
}

// One batch inside its transaction, as for the actuals: every row checked before anything is
// written, then the lines stored in the months it names (and, for a replace, every month of
// its scopes) read once, then the locks, the deletes, the inserts and updates, the trail's
// entries and the totals.
class Import {
 public:
  Import(std::span<const BudgetRow> rows, BatchOptions options, batch::RowErrors& errors,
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

  static std::string insertSQL(std::size_t rows) {
    return std::string(kBatchInsertHead) +
           batch::valuesList(rows, BudgetRepo::kBatchInsertColumns, 2);
  }
  static std::string updateSQL(std::size_t rows) {
    return std::string(kBatchUpdateHead) +
           batch::valuesList(rows, BudgetRepo::kBatchUpdateColumns, 0) +
           std::string(kBatchUpdateTail);
  }

 private:
  // The place of a version among the batch's (a few), defaults applied.
  std::int64_t versionIndex(std::string_view v) {
    for (std::size_t i = 0; i < versions_.size(); ++i) {
      if (versions_[i] == v) return static_cast<std::int64_t>(i);
    }
    versions_.push_back(v);
    return static_cast<std::int64_t>(versions_.size() - 1);
  }

  static std::string_view currencyOf(const BudgetRow& r) {
    return r.currency.empty() ? kDefaultCurrency : std::string_view(r.currency);
  }

  Result<void> check(Transaction& txn) {
    auto depts = batch::loadCodes(txn, kDepartmentCodesSQL);
    if (!depts) return fail(depts.error());
    auto gls = batch::loadCodes(txn, kGLAccountCodesSQL);
    if (!gls) return fail(gls.error());
    todo_.reserve(rows_.size());
    keys_.reserve(rows_.size());
    auto dept = depts->end();
    Scope lastScope{0, 0, -1};
    Month lastMonth{0, 0, -1, 0};
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const BudgetRow& r = rows_[i];
      const std::int64_t no = batch::rowNumber(r, i);
      if (errors_.rejectedBefore(no)) continue;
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
      const std::int64_t version =
          versionIndex(r.version.empty() ? kDefaultVersion : std::string_view(r.version));
      keys_.add(Key{r.fiscalYear, r.fiscalPeriod, version, dept->second, gl->second}, no);
      if (options_.replace) {
        if (const Scope scope{dept->second, r.fiscalYear, version}; !(scope == lastScope)) {
          scopes_.insert(scope);
          lastScope = scope;
        }
      }
      if (const Month m{r.fiscalYear, r.fiscalPeriod, version, dept->second}; !(m == lastMonth)) {
        read_.insert(m);
        lastMonth = m;
      }
      todo_.push_back(Resolved{i, no, version, dept->second, gl->second});
    }
    keys_.findRepeats([&](std::int64_t row, std::int64_t first) {
      errors_.add(row, "the same department, GL account, year, month and version as row " +
                           std::to_string(first));
    });
    return {};
  }

  // The lines stored in the months the batch reads, sorted by key.
  Result<void> readStored(Transaction& txn) {
    // A replace reads every month of its scopes (the schema holds only months 1 to 12).
    for (const Scope& s : scopes_) {
      for (std::int64_t period = 1; period <= 12; ++period) {
        read_.insert(Month{s.year, period, s.version, s.dept});
      }
    }
    auto list = txn.prepare(kScopeMonthSQL);
    if (!list) return fail(list.error());
    // As many as the batch has rows, as a rule (a batch over stored months): no growth past it.
    stored_.reserve(todo_.size());
    Stored s{};
    std::string currency, notes, createdBy, createdAt, updatedAt;
    // In key order, so that the lines come sorted (the index gives each month's in GL order).
    std::vector<Month> months(read_.begin(), read_.end());
    std::sort(months.begin(), months.end(), [](const Month& a, const Month& b) {
      return std::tie(a.year, a.period, a.version, a.dept) <
             std::tie(b.year, b.period, b.version, b.dept);
    });
    for (const Month& m : months) {
      const std::string_view version = versions_[static_cast<std::size_t>(m.version)];
      auto r = list->query({m.year, m.period, version, m.dept}, [&](const Row& row) {
        if (auto c = row.scanAll(s.id, s.key.gl, s.amount, currency, notes, createdBy, createdAt,
                                 updatedAt);
            !c) {
          return c;
        }
        s.key.year = m.year;
        s.key.period = m.period;
        s.key.version = m.version;
        s.key.dept = m.dept;
        s.currency = texts_.add(currency);
        s.notes = texts_.add(notes);
        s.createdBy = texts_.add(createdBy);
        s.createdAt = texts_.add(createdAt);
        s.updatedAt = texts_.add(updatedAt);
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

  std::string_view versionName(std::int64_t index) const {
    return versions_[static_cast<std::size_t>(index)];
  }

  Result<void> plan(const MonthLocks* locks) {
    if (options_.replace) {
      for (const Stored& s : stored_) {
        if (keys_.contains(s.key)) continue;
        if (!scopes_.contains(Scope{s.key.dept, s.key.year, s.key.version})) continue;
        if (locks != nullptr &&
            locks->budgetLocked(s.key.year, s.key.period, versionName(s.key.version))) {
          return fail(lockedMonthError(s.key.year, s.key.period));
        }
        gone_.push_back(&s);
      }
    }
    effects_.resize(todo_.size(), Effect::kUnchanged);
    for (std::size_t i = 0; i < todo_.size(); ++i) {
      const Resolved& t = todo_[i];
      const BudgetRow& r = rows_[t.index];
      if (locks != nullptr &&
          locks->budgetLocked(r.fiscalYear, r.fiscalPeriod, versionName(t.version))) {
        errors_.add(t.row, lockedMonthError(r.fiscalYear, r.fiscalPeriod).text);
        effects_[i] = Effect::kRefused;
        continue;
      }
      const Stored* s = findStored(Key{r.fiscalYear, r.fiscalPeriod, t.version, t.dept, t.gl});
      if (s == nullptr) {
        effects_[i] = Effect::kInsert;
        inserts_.push_back(i);
      } else if (s->amount != r.amount || texts_.at(s->currency) != currencyOf(r) ||
                 texts_.at(s->notes) != r.notes) {
        effects_[i] = Effect::kUpdate;
        updates_.push_back(i);
      }
    }
    return {};
  }

  const Stored& storedOf(std::size_t i) const {
    const Resolved& t = todo_[i];
    const BudgetRow& r = rows_[t.index];
    return *findStored(Key{r.fiscalYear, r.fiscalPeriod, t.version, t.dept, t.gl});
  }

  Result<void> write(Transaction& txn) {
    // Per row, the totals' triggers would take most of the batch's time; the totals are made
    // again set by set instead, unless another trigger must see every row.
    const TotalsRefill refill = budgetTotalsRefill();
    const std::string_view tables[] = {"budgets", "budget_totals"};
    auto suspended = txn.suspendTriggers(tables, refill.triggers);
    if (!suspended) return fail(suspended.error());
    refill_ = *suspended;
    // The trail and the locks, row by row, would take as long again: the batch does their
    // work itself.
    auto own = txn.takeRowTriggers("budgets");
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

    auto del = txn.prepare(BudgetRepo::DeleteSQL());
    if (!del) return fail(del.error());
    for (const Stored* s : gone_) {
      if (auto r = del->exec({s->id}); !r) return fail(r.error());
      touched_.insert(Month{s->key.year, s->key.period, s->key.version, s->key.dept});
    }
    out_.deleted = static_cast<std::int64_t>(gone_.size());

    auto now = batch::storedNow(txn);
    if (!now) return fail(now.error());
    now_ = *now;
    newIDs_.resize(inserts_.size());
    auto inserted = batch::runChunked(
        txn, inserts_.size(), &insertSQL, now_, BudgetRepo::kBatchInsertColumns,
        [&](Transaction::Statement& stmt, int first, std::size_t i) {
          const Resolved& t = todo_[inserts_[i]];
          const BudgetRow& r = rows_[t.index];
          return stmt.bind(first, {r.fiscalYear, r.fiscalPeriod, versionName(t.version), t.dept,
                                   t.gl, r.amount, currencyOf(r), r.notes, r.createdBy});
        },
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
        txn, updates_.size(), &updateSQL, now_, BudgetRepo::kBatchUpdateColumns,
        [&](Transaction::Statement& stmt, int first, std::size_t i) {
          const BudgetRow& r = rows_[todo_[updates_[i]].index];
          return stmt.bind(first, {storedOf(updates_[i]).id, r.amount, currencyOf(r), r.notes});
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
    const AuditedTable* table = findAuditedTable("budgets");
    if (table == nullptr) return fail("audit trail: budgets are not audited");
    AuditLog log(txn, *table);
    auto image = [&](const Stored& s, Cell(&cells)[12]) {
      cells[0] = integerCell(s.id);
      cells[1] = integerCell(s.key.year);
      cells[2] = integerCell(s.key.period);
      cells[3] = textCell(versionName(s.key.version));
      cells[4] = integerCell(s.key.dept);
      cells[5] = integerCell(s.key.gl);
      cells[6] = realCell(s.amount);
      cells[7] = textCell(texts_.at(s.currency));
      cells[8] = textCell(texts_.at(s.notes));
      cells[9] = textCell(texts_.at(s.createdBy));
      cells[10] = textCell(texts_.at(s.createdAt));
      cells[11] = textCell(texts_.at(s.updatedAt));
    };
    Cell before[12], after[12];
    for (const Stored* s : gone_) {
      image(*s, before);
      if (auto r = log.add(AuditLog::Change::kDelete, s->id, before, {}); !r) return r;
    }
    std::size_t nextInsert = 0;
    for (std::size_t i = 0; i < todo_.size(); ++i) {
      if (effects_[i] != Effect::kInsert && effects_[i] != Effect::kUpdate) continue;
      const Resolved& t = todo_[i];
      const BudgetRow& r = rows_[t.index];
      if (effects_[i] == Effect::kInsert) {
        const std::int64_t id = newIDs_[nextInsert++];
        after[0] = integerCell(id);
        after[1] = integerCell(r.fiscalYear);
        after[2] = integerCell(r.fiscalPeriod);
        after[3] = textCell(versionName(t.version));
        after[4] = integerCell(t.dept);
        after[5] = integerCell(t.gl);
        after[6] = realCell(r.amount);
        after[7] = textCell(currencyOf(r));
        after[8] = textCell(r.notes);
        after[9] = textCell(r.createdBy);
        after[10] = textCell(now_);
        after[11] = textCell(now_);
        if (auto a = log.add(AuditLog::Change::kInsert, id, {}, after); !a) return a;
        continue;
      }
      const Stored& s = storedOf(i);
      image(s, before);
      image(s, after);
      after[6] = realCell(r.amount);
      after[7] = textCell(currencyOf(r));
      after[8] = textCell(r.notes);
      after[11] = textCell(now_);
      if (auto a = log.add(AuditLog::Change::kUpdate, s.id, before, after); !a) return a;
    }
    return log.flush();
  }

  // Makes the kept totals of each month the batch changed again (it runs with the triggers
  // off), summed here from the lines the month holds now: the stored ones the batch left as
  // they were, its updates and its inserts.
  Result<void> refillTotals(Transaction& txn) {
    const TotalsRefill refill = budgetTotalsRefill();
    auto types = batch::AccountTypes::read(txn);
    if (!types) return fail(types.error());
    types_ = std::move(*types);
    batch::ScopedSums<Month, MonthHash> sums(*types_, touched_);
    std::vector<bool> replaced(stored_.size(), false);  // by the batch's amount, or deleted
    for (const Stored* s : gone_) replaced[static_cast<std::size_t>(s - stored_.data())] = true;
    for (const std::vector<std::size_t>* which : {&inserts_, &updates_}) {
      for (std::size_t i : *which) {
        const Resolved& t = todo_[i];
        const BudgetRow& r = rows_[t.index];
        if (which == &updates_) {
          replaced[static_cast<std::size_t>(&storedOf(i) - stored_.data())] = true;
        }
        sums.add(Month{r.fiscalYear, r.fiscalPeriod, t.version, t.dept}, t.gl, r.amount);
      }
    }
    for (std::size_t k = 0; k < stored_.size(); ++k) {
      const Stored& s = stored_[k];
      if (!replaced[k]) {
        sums.add(Month{s.key.year, s.key.period, s.key.version, s.key.dept}, s.key.gl, s.amount);
      }
    }

    auto clear = txn.prepare(refill.clear);
    if (!clear) return fail(clear.error());
    auto put = txn.prepare(refill.put);
    if (!put) return fail(put.error());
    std::vector<batch::TypeSums::Total> totals;
    for (const auto& [m, typeSums] : sums.byScope()) {
      const std::string_view version = versionName(m.version);
      if (auto r = clear->exec({m.year, version, m.dept, m.period}); !r) return fail(r.error());
      if (!typeSums.totals(totals)) {
        if (auto r = sumTotals(txn, refill, m, version); !r) return r;
        continue;
      }
      for (const batch::TypeSums::Total& total : totals) {
        auto r = put->exec({m.year, version, m.dept, m.period, types_->name(total.type),
                            total.units, total.fraction, total.lines, total.oversized});
        if (!r) return fail(r.error());
      }
    }
    return {};
  }

  // The months of rows [from, from + n) of `which`, which a statement changed: their totals
  // are made again.
  void touch(const std::vector<std::size_t>& which, std::size_t from, std::size_t n) {
    Month last{0, 0, -1, 0};
    for (std::size_t k = from; k < from + n; ++k) {
      const Resolved& t = todo_[which[k]];
      const BudgetRow& r = rows_[t.index];
      if (const Month month{r.fiscalYear, r.fiscalPeriod, t.version, t.dept}; !(month == last)) {
        touched_.insert(month);
        last = month;
      }
    }
  }

  std::span<const BudgetRow> rows_;
  const BatchOptions options_;
  batch::RowErrors& errors_;
  BatchResult& out_;
  std::vector<std::string_view> versions_;
  std::vector<Resolved> todo_;
  batch::KeySet<Key> keys_;
  std::unordered_set<Scope, ScopeHash> scopes_;  // what a replace names
  Months read_;                                  // the months whose lines are read first
  batch::Texts texts_;
  std::vector<Stored> stored_;
  mutable std::size_t hint_ = 0;  // see findStored  // the lines of read_, by key
  std::vector<Effect> effects_;
  std::vector<std::size_t> inserts_, updates_;
  std::vector<std::int64_t> newIDs_;
  std::vector<const Stored*> gone_;
  std::string now_;
  Months touched_;                            // every month changed or emptied
  std::optional<batch::AccountTypes> types_;  // read for the totals; their texts are bound
  bool refill_ = false;                       // the triggers are off: the batch makes the totals
};

}  // namespace

std::string BudgetRepo::BatchInsertSQL(std::size_t rows) {
  return Import::insertSQL(rows);
}

std::string BudgetRepo::BatchUpdateSQL(std::size_t rows) {
  return Import::updateSQL(rows);
}

std::string_view BudgetRepo::BatchScopeSQL() {
  return kScopeMonthSQL;
}

Result<BatchResult> BudgetRepo::ImportBatch(const Context& ctx, std::span<const BudgetRow> rows,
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
  if (!done) return fail(wrap("import budgets: ", done.error()));
  errors.finish(out);
  return out;
}

}  // namespace vantrel::store
