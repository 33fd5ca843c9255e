#include "store/budget_repo.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>

#include "core/text.hpp"
#include "store/audit_trail.hpp"
#include "store/lock_repo.hpp"
#include "store/migrate.hpp"
#include "store/transaction.hpp"

namespace vantrel::store {

namespace {

// Every value is bound as sent, so the column defaults of version, currency and notes never
// apply here; created_at and updated_at take the one default time of the statement.
constexpr std::string_view kInsertBudget =
    "INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, gl_account_id, "
    "amount, currency, notes, created_by) VALUES (?,?,?,?,?,?,?,?,?)";

constexpr std::string_view kSelectBudget =
    "SELECT id, fiscal_year, fiscal_period, version, department_id, gl_account_id, amount, "
    "currency, notes, created_by, created_at, updated_at FROM budgets WHERE id = ?";

constexpr std::string_view kUpdateBudget =
    "UPDATE budgets SET version=?, amount=?, notes=?, "
    "updated_at=strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id=?";

constexpr std::string_view kDeleteBudget = "DELETE FROM budgets WHERE id = ?";

// The placeholders stand in the order year, period, version, department code.
constexpr std::string_view kListBudgetRows =
    "SELECT g.code, g.description, g.type, g.favour_high, b.amount, b.currency FROM budgets b "
    "JOIN gl_accounts g ON g.id = b.gl_account_id JOIN departments d ON d.id = "
    "b.department_id WHERE b.fiscal_year = ? AND b.fiscal_period = ? AND b.version = ? AND "
    "d.code = ? ORDER BY g.code";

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

// The read of a selection: the twelve columns of a line and its two codes, by id from ?1, with
// ?2 year, ?3 period, ?4 department code, ?5 GL code, ?6 version and ?7 the limit (-1: none).
constexpr std::string_view kEachHead =
    "SELECT b.id, b.fiscal_year, b.fiscal_period, b.version, b.department_id, b.gl_account_id, "
    "b.amount, b.currency, b.notes, b.created_by, b.created_at, b.updated_at, d.code, g.code "
    "FROM budgets b CROSS JOIN departments d ON d.id = b.department_id CROSS JOIN gl_accounts "
    "g ON g.id = b.gl_account_id WHERE b.id > ?1";
constexpr std::string_view kEachYear = "b.fiscal_year = ?2";
constexpr std::string_view kEachPeriod = "b.fiscal_period = ?3";
constexpr std::string_view kEachDept =
    "b.department_id = (SELECT id FROM departments WHERE code = ?4)";
constexpr std::string_view kEachGL =
    "b.gl_account_id = (SELECT id FROM gl_accounts WHERE code = ?5)";
constexpr std::string_view kEachVersion = "b.version = ?6";
constexpr std::string_view kEachTail = " ORDER BY b.id LIMIT ?7";

// As for the actuals: one department's month and version through the index, sorted by id;
// any wider selection walks the table in id order with the filters as checks.
std::string eachSQL(const ListFilter& f) {
  const bool indexed = f.year != 0 && f.period != 0 && !f.version.empty() && !f.deptCode.empty();
  std::string sql(kEachHead);
  auto add = [&](bool used, std::string_view condition) {
    if (!used) return;
    sql += indexed ? " AND " : " AND +";
    sql += condition;
  };
  add(f.year != 0, kEachYear);
  add(f.period != 0, kEachPeriod);
  add(!f.version.empty(), kEachVersion);
  add(!f.deptCode.empty(), kEachDept);
  add(!f.glCode.empty(), kEachGL);
  sql += kEachTail;
  return sql;
}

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

// Makes the kept totals of each month again from its lines (the batch runs with the triggers
// off).
Result<void> refillTotals(Transaction& txn, const Months& months,
                          const std::vector<std::string_view>& versions) {
  const TotalsRefill refill = budgetTotalsRefill();
  auto clear = txn.prepare(refill.clear);
  if (!clear) return fail(clear.error());
  auto sum = txn.prepare(refill.sum);
  if (!sum) return fail(sum.error());
  for (const Month& m : months) {
    const std::string_view version = versions[static_cast<std::size_t>(m.version)];
    if (auto r = clear->exec({m.year, version, m.dept, m.period}); !r) return fail(r.error());
    auto summed = sum->exec({m.year, version, m.dept, m.period});
    if (summed) continue;
    // A sum beyond 64 bits: the failed statement stored nothing, and the line by line fill
    // keeps the triggers' own arithmetic. Any other failure is the batch's.
    if (summed.error().text.find("integer overflow") == std::string::npos) {
      return fail(summed.error());
    }
    auto fill = txn.prepare(refill.fill);
    if (!fill) return fail(fill.error());
    if (auto r = fill->exec({m.year, version, m.dept, m.period}); !r) return fail(r.error());
  }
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
      if (auto r = refillTotals(txn, touched_, versions_); !r) return fail(r.error());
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

    auto del = txn.prepare(kDeleteBudget);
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
  Months touched_;       // every month changed or emptied
  bool refill_ = false;  // the triggers are off: the batch makes the totals
};

// Reads line `id` back after a write. The write stays even when this fails: there is no
// transaction around the two.
[[nodiscard]] Result<model::Budget> readBudget(Db& db, const Context& ctx, std::int64_t id) {
  model::Budget out;
  auto read = db.queryRow(ctx, kSelectBudget, {id}, [&out](const Row& row) -> Result<void> {
    auto b = scanBudget(row);
    if (!b) return fail(std::move(b.error()));
    out = std::move(*b);
    return {};
  });
  if (!read) return fail(std::move(read.error()));
  return out;
}

// Reads exactly `n` ASCII digits at `s[pos]`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Error timeError(std::string_view s, std::string_view why) {
  return Error("parsing time " + quote(s) + ": " + std::string(why), ErrorKind::kParse);
}

}  // namespace

Result<model::Budget> BudgetRepo::Create(const Context& ctx,
                                         const model::CreateBudgetRequest& req) const {
  auto inserted = db_.exec(ctx, kInsertBudget,
                           {req.FiscalYear, req.FiscalPeriod, req.Version, req.DepartmentID,
                            req.GLAccountID, req.Amount, req.Currency, req.Notes, req.CreatedBy});
  if (!inserted) return fail(wrap("create budget: ", std::move(inserted.error())));
  // The id comes from this statement's own result, never from a later query, so concurrent
  // creates cannot see each other's lines.
  if (inserted->lastInsertId == 0) {
    return fail(wrap("last insert id: ", Error("the insert reported no new row id")));
  }
  auto b = readBudget(db_, ctx, inserted->lastInsertId);
  if (!b) return fail(wrap("fetch created budget: ", std::move(b.error())));
  return b;
}

Result<model::Budget> BudgetRepo::Update(const Context& ctx, std::int64_t id,
                                         const model::UpdateBudgetRequest& req) const {
  // Only the id argument names the line; the request's ID and ChangedBy play no part.
  auto updated = db_.exec(ctx, kUpdateBudget, {req.Version, req.Amount, req.Notes, id});
  if (!updated) return fail(wrap("update budget: ", std::move(updated.error())));
  // An unknown id changed nothing and surfaces as the read-back's no-rows error.
  auto b = readBudget(db_, ctx, id);
  if (!b) return fail(wrap("fetch updated budget: ", std::move(b.error())));
  return b;
}

Result<void> BudgetRepo::Delete(const Context& ctx, std::int64_t id) const {
  auto deleted = db_.exec(ctx, kDeleteBudget, {id});
  if (!deleted) return fail(wrap("delete budget: ", std::move(deleted.error())));
  return {};
}

Result<std::vector<model::BudgetRow>> BudgetRepo::List(const Context& ctx, std::int64_t fiscalYear,
                                                       std::int64_t fiscalPeriod,
                                                       std::string_view deptCode,
                                                       std::string_view version) const {
  std::vector<model::BudgetRow> rows;
  bool scanFailed = false;
  auto listed = db_.query(ctx, kListBudgetRows, {fiscalYear, fiscalPeriod, version, deptCode},
                          [&](const Row& row) -> Result<void> {
                            model::BudgetRow r;
                            std::int64_t favourHigh = 0;
                            auto read = row.scanAll(r.GLCode, r.GLDescription, r.GLType, favourHigh,
                                                    r.Amount, r.Currency);
                            if (!read) {
                              scanFailed = true;
                              return fail(wrap("budget list scan: ", std::move(read.error())));
                            }
                            r.FavourHigh = favourHigh == 1;
                            rows.push_back(std::move(r));
                            return {};
                          });
  if (!listed) {
    // A scan failure carries its own prefix. The Db reports prepare and step failures alike:
    // one that ends the cursor after rows were read is the cursor's own final error and goes
    // back as it is; one before the first row is the query's failure.
    if (scanFailed || !rows.empty()) return fail(std::move(listed.error()));
    return fail(wrap("budget list: ", std::move(listed.error())));
  }
  return rows;
}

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
      TxnOptions{.referencesResolved = true});
  if (!done) return fail(wrap("import budgets: ", done.error()));
  errors.finish(out);
  return out;
}

Result<void> BudgetRepo::Each(const Context& ctx, const ListFilter& filter,
                              const EachBudget& fn) const {
  const std::string sql = eachSQL(filter);
  std::string deptCode, glCode;
  bool sawRow = false;
  auto r = db_.query(ctx, sql,
                     {filter.after, filter.year, filter.period, filter.deptCode, filter.glCode,
                      filter.version, filter.limit > 0 ? filter.limit : std::int64_t{-1}},
                     [&](const Row& row) -> Result<void> {
                       sawRow = true;
                       auto b = scanBudget(row);
                       if (!b) return fail(std::move(b.error()));
                       if (auto s = row.scan(12, deptCode); !s) return s;
                       if (auto s = row.scan(13, glCode); !s) return s;
                       return fn(*b, deptCode, glCode);
                     });
  if (!r) {
    if (sawRow) return fail(std::move(r.error()));
    return fail(wrap("budget list: ", std::move(r.error())));
  }
  return {};
}

Result<model::Budget> BudgetRepo::Get(const Context& ctx, std::int64_t id) const {
  auto b = readBudget(db_, ctx, id);
  if (!b) return fail(wrap("get budget: ", std::move(b.error())));
  return b;
}

Result<model::Budget> scanBudget(const Row& row) {
  model::Budget b;
  std::string createdAt;
  std::string updatedAt;
  auto read =
      row.scanAll(b.ID, b.FiscalYear, b.FiscalPeriod, b.Version, b.DepartmentID, b.GLAccountID,
                  b.Amount, b.Currency, b.Notes, b.CreatedBy, createdAt, updatedAt);
  if (!read) return fail(std::move(read.error()));
  auto created = parseTime(createdAt);
  if (!created) {
    return fail(wrap("parse created_at " + quote(createdAt) + ": ", std::move(created.error())));
  }
  auto updatedTime = parseTime(updatedAt);
  if (!updatedTime) {
    return fail(
        wrap("parse updated_at " + quote(updatedAt) + ": ", std::move(updatedTime.error())));
  }
  b.CreatedAt = *created;
  b.UpdatedAt = *updatedTime;
  return b;
}

Result<model::Time> parseTime(std::string_view s) {
  // The stored form "YYYY-MM-DDTHH:MM:SSZ" and the form "YYYY-MM-DD HH:MM:SS" share every
  // position up to the seconds; only the separator and the trailing Z differ. Neither carries
  // a fraction or an offset.
  const bool stored = s.size() == 20 && s[10] == 'T' && s[19] == 'Z';
  const bool blank = s.size() == 19 && s[10] == ' ';
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if ((!stored && !blank) || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':' ||
      !digits(s, 0, 4, year) || !digits(s, 5, 2, month) || !digits(s, 8, 2, day) ||
      !digits(s, 11, 2, hour) || !digits(s, 14, 2, minute) || !digits(s, 17, 2, second)) {
    return fail(timeError(s, "want YYYY-MM-DDTHH:MM:SSZ or YYYY-MM-DD HH:MM:SS"));
  }
  namespace chr = std::chrono;
  const chr::year_month_day date{chr::year{year}, chr::month{unsigned(month)},
                                 chr::day{unsigned(day)}};
  if (!date.month().ok()) return fail(timeError(s, "month out of range"));
  if (!date.ok()) return fail(timeError(s, "day out of range"));
  if (hour > 23) return fail(timeError(s, "hour out of range"));
  if (minute > 59) return fail(timeError(s, "minute out of range"));
  if (second > 59) return fail(timeError(s, "second out of range"));
  return chr::sys_days{date} + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second};
}

}  // namespace vantrel::store
