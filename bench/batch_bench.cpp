// Batch imports of the large data set (200 departments x 2,100 GL accounts, one month: 420,000
// actuals, and as many budget lines) over a real SQLite file in a fresh temporary directory:
//
//   Ceiling*         the import's statements on SQLite alone: one connection with the store's
//                    settings (foreign-key checks and triggers off and the page cache of the
//                    batch's size, as for an import), BEGIN IMMEDIATE, the read of the stored
//                    rows of each department's month, the multi-row inserts or updates
//                    (prepared once, run in the same chunks) with every id already known, the
//                    touched months' totals summed in memory and stored by type, COMMIT.
//                    Nothing of the store runs: the ceiling of an import without its trail.
//   CeilingAudited*  the same plus the audit trail's statements, with the row images made as
//                    the import makes them: the ceiling of an import with its trail.
//   Import*          the same rows through ActualsRepo / BudgetRepo::ImportBatch: code maps,
//                    checks, counts, the writer's transaction, and the audit trail and period
//                    locks of the writer connection, as the service runs them.
//   ImportUntracked* ImportBatch on a file without the audit and period-lock tables, where the
//                    writer connection has neither the trail nor the lock checks: the import
//                    without its trail, in the same binary and run.
//
// Each runs into an empty table ("new": every row inserted), over the rows it holds with the
// same values ("same": every row unchanged), and with new amounts ("changed": every row
// updated). Figures are rows per second; compare Import with Ceiling of the same run. The rows
// are made before the clock starts, as a decoded request body would hand them over.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "store/actuals_repo.hpp"
#include "store/audit_pack.hpp"
#include "store/audit_trail.hpp"
#include "store/batch.hpp"
#include "store/batch_totals.hpp"
#include "store/budget_repo.hpp"
#include "store/connection.hpp"
#include "store/db.hpp"
#include "store/migrate.hpp"
#include "store/transaction.hpp"

namespace {

using namespace vantrel;

constexpr int kDepts = 200;
constexpr int kAccounts = 2100;
constexpr std::int64_t kYear = 2026;
constexpr std::int64_t kPeriod = 3;

enum Round { kNew, kSame, kChanged };
const char* const kRoundNames[] = {"new", "same", "changed"};

std::string deptCode(int d) {
  char buf[8];
  snprintf(buf, sizeof buf, "D%04d", d + 1);
  return buf;
}
std::string glCode(int g) {
  char buf[8];
  snprintf(buf, sizeof buf, "G%04d", g + 1);
  return buf;
}

// Amount of row i in a round: `generation` moves every amount for a "changed" round.
double amountOf(std::size_t i, int generation) {
  return 1000.0 + static_cast<double>(i % 9973) * 0.25 + generation;
}

// One database with the large set's departments and accounts; the tables under test are
// emptied or filled before each round, outside the clock.
class Fixture {
 public:
  // `audited`: the file has the audit and period-lock tables (as every migrated file has), so
  // the writer connection records and checks every change.
  static Fixture& get(bool audited = true) {
    static Fixture withTrail(true), without(false);
    return audited ? withTrail : without;
  }
  const std::string& error() const { return error_; }
  store::Db& db() { return *db_; }
  const std::string& path() const { return path_; }
  const store::ActualsRepo& actuals() const { return *actuals_; }
  const store::BudgetRepo& budgets() const { return *budgets_; }
  // Row ids of department d and account g, as the ceiling binds them.
  std::int64_t deptID(int d) const { return deptIDs_[d]; }
  std::int64_t glID(int g) const { return glIDs_[g]; }
  // The place of GL account row id `id` among the set's accounts.
  std::size_t glIndex(std::int64_t id) const { return glIndexes_.at(id); }

  std::vector<store::ActualRow> actualRows(int generation) const {
    std::vector<store::ActualRow> rows;
    rows.reserve(kDepts * kAccounts);
    for (int d = 0; d < kDepts; ++d) {
      for (int g = 0; g < kAccounts; ++g) {
        rows.push_back(store::ActualRow{deptCode(d), glCode(g), kYear, kPeriod,
                                        amountOf(rows.size(), generation), "DKK", "load seed"});
      }
    }
    return rows;
  }
  std::vector<store::BudgetRow> budgetRows(int generation) const {
    std::vector<store::BudgetRow> rows;
    rows.reserve(kDepts * kAccounts);
    for (int d = 0; d < kDepts; ++d) {
      for (int g = 0; g < kAccounts; ++g) {
        rows.push_back(store::BudgetRow{deptCode(d), glCode(g), kYear, kPeriod, "original",
                                        amountOf(rows.size(), generation), "DKK", "load seed",
                                        "bench"});
      }
    }
    return rows;
  }

  ~Fixture() {
    actuals_.reset();
    budgets_.reset();
    if (db_) db_->close();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

 private:
  explicit Fixture(bool audited) { error_ = setUp(audited); }

  std::string setUp(bool audited) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return "mkdtemp failed";
    dir_ = pattern;
    path_ = (dir_ / "vantrel.db").string();
    auto connected = store::Connect(Context{}, path_);
    if (!connected) return "connect: " + connected.error().text;
    db_ = std::move(*connected);
    if (auto m = store::Migrate(*db_); !m) return m.error().text;
    actuals_ = std::make_unique<store::ActualsRepo>(*db_);
    budgets_ = std::make_unique<store::BudgetRepo>(*db_);
    auto seeded = db_->transact(Context{}, [](store::Transaction& txn) -> Result<store::TxnEnd> {
      auto dept = txn.prepare("INSERT INTO departments (code, name) VALUES (?, ?)");
      auto gl = txn.prepare("INSERT INTO gl_accounts (code, description, type) VALUES (?, ?, ?)");
      if (!dept || !gl) return fail("prepare the reference inserts");
      for (int d = 0; d < kDepts; ++d) {
        if (auto r = dept->exec({deptCode(d), "Bench department"}); !r) return fail(r.error());
      }
      for (int g = 0; g < kAccounts; ++g) {
        if (auto r = gl->exec({glCode(g), "Bench account", "opex"}); !r) return fail(r.error());
      }
      return store::TxnEnd::kCommit;
    });
    if (!seeded) return "seed: " + seeded.error().text;
    // The bench's codes are the only ones of their letter, and sort as their numbers.
    for (auto [table, prefix, codes, ids] : {std::tuple{"departments", "D%", kDepts, &deptIDs_},
                                             std::tuple{"gl_accounts", "G%", kAccounts, &glIDs_}}) {
      auto r = db_->query(
          Context{}, std::string("SELECT id FROM ") + table + " WHERE code LIKE ? ORDER BY code",
          {prefix}, [ids](const store::Row& row) -> Result<void> {
            std::int64_t id = 0;
            if (auto s = row.scan(0, id); !s) return s;
            ids->push_back(id);
            return {};
          });
      if (!r) return r.error().text;
      if (ids->size() != static_cast<std::size_t>(codes)) return std::string("ids of ") + table;
    }
    for (std::size_t g = 0; g < glIDs_.size(); ++g) glIndexes_[glIDs_[g]] = g;
    if (!audited) {
      // The trail's and the locks' tables dropped beside the handle; a new handle's writer
      // then installs neither.
      actuals_.reset();
      budgets_.reset();
      db_->close();
      db_.reset();
      sqlite3* raw = nullptr;
      if (sqlite3_open(path_.c_str(), &raw) != SQLITE_OK ||
          sqlite3_exec(raw, "DROP TABLE audit; DROP TABLE period_locks", nullptr, nullptr,
                       nullptr) != SQLITE_OK) {
        sqlite3_close(raw);
        return "drop the trail's tables";
      }
      sqlite3_close(raw);
      auto again = store::Connect(Context{}, path_);
      if (!again) return "connect: " + again.error().text;
      db_ = std::move(*again);
      actuals_ = std::make_unique<store::ActualsRepo>(*db_);
      budgets_ = std::make_unique<store::BudgetRepo>(*db_);
    }
    return {};
  }

  std::string error_;
  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<store::Db> db_;
  std::unique_ptr<store::ActualsRepo> actuals_;
  std::unique_ptr<store::BudgetRepo> budgets_;
  std::vector<std::int64_t> deptIDs_, glIDs_;
  std::unordered_map<std::int64_t, std::size_t> glIndexes_;
};

Fixture* fixture(benchmark::State& state, bool audited = true) {
  Fixture& f = Fixture::get(audited);
  if (!f.error().empty()) {
    state.SkipWithError(f.error().c_str());
    return nullptr;
  }
  return &f;
}

// Brings the table to the state a round starts from: empty for "new", else holding the rows
// of `generation`.
template <class Import>
bool prepare(benchmark::State& state, Fixture& f, const char* table, Round round, int generation,
             Import import) {
  if (auto r = f.db().exec(Context{}, std::string("DELETE FROM ") + table); !r) {
    state.SkipWithError(r.error().text.c_str());
    return false;
  }
  if (round == kNew) return true;
  if (std::string e = import(generation); !e.empty()) {
    state.SkipWithError(e.c_str());
    return false;
  }
  return true;
}

// The ceiling: the import's statements on a connection of its own, in one transaction, with
// the store's settings and, as the import runs, the foreign-key checks and the triggers off.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
    sqlite3_busy_timeout(db_, 5000);
    for (std::string_view setting : store::kSettings) {
      if (sqlite3_exec(db_, setting.data(), nullptr, nullptr, nullptr) != SQLITE_OK) return;
    }
    int triggers = 1;
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &triggers);
    ok_ = triggers == 0 && run("PRAGMA foreign_keys=OFF");
  }
  ~RawConnection() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  bool ok() const { return ok_; }
  // Rows the statements changed: a round that changed none makes no totals again.
  std::int64_t changed() const { return changed_; }
  const char* error() const { return sqlite3_errmsg(db_); }
  bool run(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_stmt* prepared(const std::string& sql) {
    sqlite3_stmt*& stmt = statements_[sql];
    if (stmt == nullptr &&
        sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      return nullptr;
    }
    return stmt;
  }

  // Runs `sql` with bind(stmt) and hands each row to rowFn(stmt).
  template <class Bind, class RowFn>
  bool query(const std::string& sql, Bind bind, RowFn rowFn) {
    sqlite3_stmt* stmt = prepared(sql);
    if (stmt == nullptr) return false;
    bind(stmt);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rowFn(stmt);
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE;
  }

  // Runs `sql` once with each argument list (the totals' refill, scope by scope).
  template <class BindScope>
  bool each(std::string_view sql, int scopes, BindScope bindScope) {
    sqlite3_stmt* stmt = prepared(std::string(sql));
    if (stmt == nullptr) return false;
    bool ok = true;
    for (int i = 0; i < scopes && ok; ++i) {
      bindScope(stmt, i);
      ok = sqlite3_step(stmt) == SQLITE_DONE;
      sqlite3_reset(stmt);
    }
    return ok;
  }

  // Runs `count` rows in the import's chunks: `sqlFor(n)` is the statement for n rows, ?1 the
  // time, bindRow(stmt, first, i) binds row i from parameter `first`, and done(from, n) follows
  // each statement.
  template <class SqlFor, class BindRow, class Done>
  bool chunks(std::size_t count, std::size_t columns, SqlFor sqlFor, BindRow bindRow, Done done) {
    // The statement of each chunk size made and looked up once, as the import does.
    std::unordered_map<std::size_t, sqlite3_stmt*> bySize;
    for (std::size_t from = 0; from < count;) {
      const std::size_t n = store::batch::nextChunk(count - from);
      sqlite3_stmt*& stmt = bySize[n];
      if (stmt == nullptr) stmt = prepared(sqlFor(n));
      if (stmt == nullptr) return false;
      sqlite3_bind_text(stmt, 1, kNow, -1, SQLITE_STATIC);
      for (std::size_t i = 0; i < n; ++i) {
        bindRow(stmt, static_cast<int>(2 + i * columns), from + i);
      }
      if (sqlite3_step(stmt) != SQLITE_DONE) return false;
      changed_ += sqlite3_changes(db_);
      sqlite3_reset(stmt);
      done(from, n);
      from += n;
    }
    return true;
  }
  template <class SqlFor, class BindRow>
  bool chunks(std::size_t count, std::size_t columns, SqlFor sqlFor, BindRow bindRow) {
    return chunks(count, columns, sqlFor, bindRow, [](std::size_t, std::size_t) {});
  }
  std::int64_t lastInsertId() const { return sqlite3_last_insert_rowid(db_); }

  static constexpr const char* kNow = "2026-03-31T12:00:00Z";

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> statements_;
  std::int64_t changed_ = 0;
  bool ok_ = false;
};

void bindText(sqlite3_stmt* stmt, int i, std::string_view s) {
  sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
}
std::string columnText(sqlite3_stmt* stmt, int i) {
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
}

// The trail's entries of a ceiling: images made into one buffer, then written in the import's
// packs with the change set numbered as the import numbers it.
class RawTrail {
 public:
  explicit RawTrail(const store::AuditedTable& table) : table_(table) {}
  void add(std::string_view action, std::int64_t rowId, std::span<const store::Cell> before,
           std::span<const store::Cell> after) {
    Entry e{action, rowId, images_.size(), 0, 0, 0};
    if (!before.empty()) store::appendRowImage(images_, table_, before);
    e.beforeSize = images_.size() - e.before;
    e.after = images_.size();
    if (!after.empty()) store::appendRowImage(images_, table_, after);
    e.afterSize = images_.size() - e.after;
    entries_.push_back(e);
  }
  bool write(RawConnection& conn) {
    if (entries_.empty()) return true;
    std::int64_t changeSet = 0;
    std::string at;
    if (!conn.query(
            "SELECT coalesce(max(id), 0) + 1, strftime('%Y-%m-%dT%H:%M:%fZ','now') FROM audit",
            [](sqlite3_stmt*) {},
            [&](sqlite3_stmt* s) {
              changeSet = sqlite3_column_int64(s, 0);
              at = columnText(s, 1);
            })) {
      return false;
    }
    // In packs of the import's chunks, as the import stores them (the rows here are numbered
    // one after the other, so every chunk lies within a pack's span).
    const std::string_view images(images_);
    const std::string actions[3] = {std::string(table_.insertAction),
                                    std::string(table_.updateAction),
                                    std::string(table_.deleteAction)};
    std::string pack;
    sqlite3_stmt* stmt = conn.prepared(std::string(store::AuditLog::insertPackSQL()));
    if (stmt == nullptr) return false;
    for (std::size_t from = 0; from < entries_.size();) {
      const std::size_t n = std::min(store::batch::kChunkRows, entries_.size() - from);
      store::PackWriter writer(pack, actions, n);
      std::int64_t lo = entries_[from].rowId, hi = lo;
      for (std::size_t i = from; i < from + n; ++i) {
        const Entry& e = entries_[i];
        const int change = e.action == actions[0] ? 0 : e.action == actions[1] ? 1 : 2;
        writer.add(change, e.rowId, images.substr(e.before, e.beforeSize),
                   images.substr(e.after, e.afterSize));
        lo = std::min(lo, e.rowId);
        hi = std::max(hi, e.rowId);
      }
      if (hi - lo >= store::kPackSpan) return false;
      sqlite3_bind_int64(stmt, 1, changeSet);
      bindText(stmt, 2, at);
      bindText(stmt, 3, "");
      bindText(stmt, 4, table_.name);
      sqlite3_bind_int64(stmt, 5, static_cast<std::int64_t>(n));
      bindText(stmt, 6, entries_[from].action);
      bindText(stmt, 7, pack);
      sqlite3_bind_int64(stmt, 8, lo);
      sqlite3_bind_int64(stmt, 9, hi);
      if (sqlite3_step(stmt) != SQLITE_DONE) return false;
      sqlite3_reset(stmt);
      from += n;
    }
    return true;
  }

 private:
  struct Entry {
    std::string_view action;
    std::int64_t rowId;
    std::size_t before, beforeSize, after, afterSize;
  };
  const store::AuditedTable& table_;
  std::vector<Entry> entries_;
  std::string images_;
};

store::Cell intCell(std::int64_t v) {
  return store::integerCell(v);
}

// The totals of every department's month, made again as the import makes them: the types of
// the accounts read, each month's lines (the batch's rows, which are all its month holds)
// summed by type in memory, then clear and one insert per type, with (year, department, month)
// or, for budgets, (year, version, department, month) first. `amountOf(i)` is row i's amount.
template <class AmountOf>
bool refill(RawConnection& conn, const store::TotalsRefill& sql, Fixture& f, const char* version,
            AmountOf amountOf) {
  if (conn.changed() == 0) return true;
  std::unordered_map<std::int64_t, std::uint32_t> typeOf;
  std::vector<std::string> typeNames;
  if (!conn.query(
          "SELECT id, type FROM gl_accounts", [](sqlite3_stmt*) {},
          [&](sqlite3_stmt* s) {
            const std::string type = columnText(s, 1);
            auto at = std::find(typeNames.begin(), typeNames.end(), type);
            if (at == typeNames.end()) at = typeNames.insert(typeNames.end(), type);
            typeOf[sqlite3_column_int64(s, 0)] = static_cast<std::uint32_t>(at - typeNames.begin());
          })) {
    return false;
  }
  auto bindScope = [&](sqlite3_stmt* stmt, int d) {
    int p = 1;
    sqlite3_bind_int64(stmt, p++, kYear);
    if (version != nullptr) sqlite3_bind_text(stmt, p++, version, -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, p++, f.deptID(d));
    sqlite3_bind_int64(stmt, p++, kPeriod);
    return p;
  };
  sqlite3_stmt* put = conn.prepared(std::string(sql.put));
  if (put == nullptr || !conn.each(sql.clear, kDepts, bindScope)) return false;
  std::vector<store::batch::TypeSums::Total> totals;
  for (int d = 0; d < kDepts; ++d) {
    store::batch::TypeSums sums;
    for (int g = 0; g < kAccounts; ++g) {
      const std::size_t i = static_cast<std::size_t>(d) * kAccounts + static_cast<std::size_t>(g);
      sums.add(typeOf.at(f.glID(g)), amountOf(i));
    }
    if (!sums.totals(totals)) return false;
    for (const auto& t : totals) {
      const int p = bindScope(put, d);
      bindText(put, p, typeNames[t.type]);
      sqlite3_bind_int64(put, p + 1, t.units);
      sqlite3_bind_int64(put, p + 2, t.fraction);
      sqlite3_bind_int64(put, p + 3, t.lines);
      sqlite3_bind_int64(put, p + 4, t.oversized);
      const bool ok = sqlite3_step(put) == SQLITE_DONE;
      sqlite3_reset(put);
      if (!ok) return false;
    }
  }
  return true;
}

// A stored row as the ceiling reads it, by department and account.
struct StoredRow {
  bool present = false;
  std::int64_t id = 0;
  double amount = 0;
  std::string currency, text, createdBy, createdAt, updatedAt;  // text: source or notes
};

// The rows of the large set the ceiling reads: every department's month.
template <class Bind>
bool readStored(RawConnection& conn, Fixture& f, std::string_view sql, bool budgets, Bind bind,
                std::vector<StoredRow>& stored) {
  stored.assign(static_cast<std::size_t>(kDepts) * kAccounts, StoredRow{});
  for (int d = 0; d < kDepts; ++d) {
    const bool ok = conn.query(
        std::string(sql), [&](sqlite3_stmt* s) { bind(s, d); },
        [&](sqlite3_stmt* s) {
          const std::int64_t gl = sqlite3_column_int64(s, 1);
          StoredRow& r = stored[static_cast<std::size_t>(d) * kAccounts + f.glIndex(gl)];
          r.present = true;
          r.id = sqlite3_column_int64(s, 0);
          r.amount = sqlite3_column_double(s, 2);
          r.currency = columnText(s, 3);
          r.text = columnText(s, 4);
          r.createdAt = columnText(s, 5);
          if (budgets) {
            r.createdBy = r.createdAt;
            r.createdAt = columnText(s, 6);
            r.updatedAt = columnText(s, 7);
          }
        });
    if (!ok) return false;
  }
  return true;
}

bool ceilingActuals(RawConnection& conn, Fixture& f, const std::vector<store::ActualRow>& rows,
                    bool audited) {
  std::vector<StoredRow> stored;
  if (!readStored(
          conn, f, store::ActualsRepo::BatchScopeSQL(), false,
          [&](sqlite3_stmt* s, int d) {
            sqlite3_bind_int64(s, 1, kYear);
            sqlite3_bind_int64(s, 2, kPeriod);
            sqlite3_bind_int64(s, 3, f.deptID(d));
          },
          stored)) {
    return false;
  }
  std::vector<std::size_t> inserts, updates;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const StoredRow& s = stored[i];
    const store::ActualRow& r = rows[i];
    if (!s.present) {
      inserts.push_back(i);
    } else if (s.amount != r.amount || s.currency != r.currency || s.text != r.source) {
      updates.push_back(i);
    }
  }
  auto dept = [&](std::size_t i) { return f.deptID(static_cast<int>(i / kAccounts)); };
  auto gl = [&](std::size_t i) { return f.glID(static_cast<int>(i % kAccounts)); };
  std::vector<std::int64_t> ids(rows.size());
  const bool written =
      conn.chunks(
          inserts.size(), store::ActualsRepo::kBatchInsertColumns,
          &store::ActualsRepo::BatchInsertSQL,
          [&](sqlite3_stmt* up, int p, std::size_t k) {
            const std::size_t i = inserts[k];
            const store::ActualRow& r = rows[i];
            sqlite3_bind_int64(up, p, r.fiscalYear);
            sqlite3_bind_int64(up, p + 1, r.fiscalPeriod);
            sqlite3_bind_int64(up, p + 2, dept(i));
            sqlite3_bind_int64(up, p + 3, gl(i));
            sqlite3_bind_double(up, p + 4, r.amount);
            bindText(up, p + 5, r.currency);
            bindText(up, p + 6, r.source);
          },
          [&](std::size_t from, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k) {
              ids[inserts[from + k]] = conn.lastInsertId() - static_cast<std::int64_t>(n - 1 - k);
            }
          }) &&
      conn.chunks(updates.size(), store::ActualsRepo::kBatchUpdateColumns,
                  &store::ActualsRepo::BatchUpdateSQL, [&](sqlite3_stmt* up, int p, std::size_t k) {
                    const std::size_t i = updates[k];
                    const store::ActualRow& r = rows[i];
                    sqlite3_bind_int64(up, p, stored[i].id);
                    sqlite3_bind_double(up, p + 1, r.amount);
                    bindText(up, p + 2, r.currency);
                    bindText(up, p + 3, r.source);
                  });
  if (!written) return false;
  if (audited) {
    const store::AuditedTable& table = *store::findAuditedTable("actuals");
    RawTrail trail(table);
    store::Cell before[9], after[9];
    std::size_t u = 0, n = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const bool inserted = n < inserts.size() && inserts[n] == i;
      const bool updated = u < updates.size() && updates[u] == i;
      if (!inserted && !updated) continue;
      const store::ActualRow& r = rows[i];
      const StoredRow& s = stored[i];
      const std::int64_t id = inserted ? ids[i] : s.id;
      auto fill = [&](store::Cell(&c)[9], double amount, std::string_view currency,
                      std::string_view source, std::string_view at) {
        c[0] = intCell(id);
        c[1] = intCell(r.fiscalYear);
        c[2] = intCell(r.fiscalPeriod);
        c[3] = intCell(dept(i));
        c[4] = intCell(gl(i));
        c[5] = store::realCell(amount);
        c[6] = store::textCell(currency);
        c[7] = store::textCell(source);
        c[8] = store::textCell(at);
      };
      if (inserted) {
        ++n;
        fill(after, r.amount, r.currency, r.source, RawConnection::kNow);
        trail.add(table.insertAction, id, {}, after);
      } else {
        ++u;
        fill(before, s.amount, s.currency, s.text, s.createdAt);
        fill(after, r.amount, r.currency, r.source, s.createdAt);
        trail.add(table.updateAction, id, before, after);
      }
    }
    if (!trail.write(conn)) return false;
  }
  return refill(conn, store::actualTotalsRefill(), f, nullptr,
                [&](std::size_t i) { return rows[i].amount; });
}

bool ceilingBudgets(RawConnection& conn, Fixture& f, const std::vector<store::BudgetRow>& rows,
                    bool audited) {
  std::vector<StoredRow> stored;
  if (!readStored(
          conn, f, store::BudgetRepo::BatchScopeSQL(), true,
          [&](sqlite3_stmt* s, int d) {
            sqlite3_bind_int64(s, 1, kYear);
            sqlite3_bind_int64(s, 2, kPeriod);
            sqlite3_bind_text(s, 3, "original", -1, SQLITE_STATIC);
            sqlite3_bind_int64(s, 4, f.deptID(d));
          },
          stored)) {
    return false;
  }
  std::vector<std::size_t> inserts, updates;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const StoredRow& s = stored[i];
    const store::BudgetRow& r = rows[i];
    if (!s.present) {
      inserts.push_back(i);
    } else if (s.amount != r.amount || s.currency != r.currency || s.text != r.notes) {
      updates.push_back(i);
    }
  }
  auto dept = [&](std::size_t i) { return f.deptID(static_cast<int>(i / kAccounts)); };
  auto gl = [&](std::size_t i) { return f.glID(static_cast<int>(i % kAccounts)); };
  std::vector<std::int64_t> ids(rows.size());
  const bool written =
      conn.chunks(
          inserts.size(), store::BudgetRepo::kBatchInsertColumns,
          &store::BudgetRepo::BatchInsertSQL,
          [&](sqlite3_stmt* up, int p, std::size_t k) {
            const std::size_t i = inserts[k];
            const store::BudgetRow& r = rows[i];
            sqlite3_bind_int64(up, p, r.fiscalYear);
            sqlite3_bind_int64(up, p + 1, r.fiscalPeriod);
            bindText(up, p + 2, r.version);
            sqlite3_bind_int64(up, p + 3, dept(i));
            sqlite3_bind_int64(up, p + 4, gl(i));
            sqlite3_bind_double(up, p + 5, r.amount);
            bindText(up, p + 6, r.currency);
            bindText(up, p + 7, r.notes);
            bindText(up, p + 8, r.createdBy);
          },
          [&](std::size_t from, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k) {
              ids[inserts[from + k]] = conn.lastInsertId() - static_cast<std::int64_t>(n - 1 - k);
            }
          }) &&
      conn.chunks(updates.size(), store::BudgetRepo::kBatchUpdateColumns,
                  &store::BudgetRepo::BatchUpdateSQL, [&](sqlite3_stmt* up, int p, std::size_t k) {
                    const std::size_t i = updates[k];
                    const store::BudgetRow& r = rows[i];
                    sqlite3_bind_int64(up, p, stored[i].id);
                    sqlite3_bind_double(up, p + 1, r.amount);
                    bindText(up, p + 2, r.currency);
                    bindText(up, p + 3, r.notes);
                  });
  if (!written) return false;
  if (audited) {
    const store::AuditedTable& table = *store::findAuditedTable("budgets");
    RawTrail trail(table);
    store::Cell before[12], after[12];
    std::size_t u = 0, n = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const bool inserted = n < inserts.size() && inserts[n] == i;
      const bool updated = u < updates.size() && updates[u] == i;
      if (!inserted && !updated) continue;
      const store::BudgetRow& r = rows[i];
      const StoredRow& s = stored[i];
      const std::int64_t id = inserted ? ids[i] : s.id;
      auto fill = [&](store::Cell(&c)[12], double amount, std::string_view currency,
                      std::string_view notes, std::string_view createdBy,
                      std::string_view createdAt, std::string_view updatedAt) {
        c[0] = intCell(id);
        c[1] = intCell(r.fiscalYear);
        c[2] = intCell(r.fiscalPeriod);
        c[3] = store::textCell(r.version);
        c[4] = intCell(dept(i));
        c[5] = intCell(gl(i));
        c[6] = store::realCell(amount);
        c[7] = store::textCell(currency);
        c[8] = store::textCell(notes);
        c[9] = store::textCell(createdBy);
        c[10] = store::textCell(createdAt);
        c[11] = store::textCell(updatedAt);
      };
      if (inserted) {
        ++n;
        fill(after, r.amount, r.currency, r.notes, r.createdBy, RawConnection::kNow,
             RawConnection::kNow);
        trail.add(table.insertAction, id, {}, after);
      } else {
        ++u;
        fill(before, s.amount, s.currency, s.text, s.createdBy, s.createdAt, s.updatedAt);
        fill(after, r.amount, r.currency, r.notes, s.createdBy, s.createdAt, RawConnection::kNow);
        trail.add(table.updateAction, id, before, after);
      }
    }
    if (!trail.write(conn)) return false;
  }
  return refill(conn, store::budgetTotalsRefill(), f, "original",
                [&](std::size_t i) { return rows[i].amount; });
}

std::string importActuals(Fixture& f, int generation) {
  auto rows = f.actualRows(generation);
  auto r = f.actuals().ImportBatch(Context{}, rows, {}, {});
  if (!r) return r.error().text;
  return r->rejected == 0 ? std::string() : r->errors.front().error;
}
std::string importBudgets(Fixture& f, int generation) {
  auto rows = f.budgetRows(generation);
  auto r = f.budgets().ImportBatch(Context{}, rows, {}, {});
  if (!r) return r.error().text;
  return r->rejected == 0 ? std::string() : r->errors.front().error;
}

void rate(benchmark::State& state, std::size_t rows) {
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// The ceiling of one kind: `Rows` makes a generation's rows, `ceiling` runs them.
template <class MakeRows, class Ceiling>
void runCeiling(benchmark::State& state, const char* table, bool audited, MakeRows makeRows,
                Ceiling ceiling, std::string (*import)(Fixture&, int)) {
  Fixture* f = fixture(state);
  if (!f) return;
  const auto round = static_cast<Round>(state.range(0));
  state.SetLabel(kRoundNames[round]);
  int generation = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!prepare(state, *f, table, round, generation, [&](int g) { return import(*f, g); })) {
      return;
    }
    if (round == kChanged) ++generation;
    const auto rows = makeRows(*f, generation);
    n = rows.size();
    RawConnection conn(f->path());
    // The page cache the import gives its writer for a batch of this size.
    const std::string cache =
        "PRAGMA cache_size=-" + std::to_string(store::batch::pageCacheFor(rows.size()));
    if (!conn.ok() || (store::batch::pageCacheFor(rows.size()) != 0 && !conn.run(cache.c_str()))) {
      state.SkipWithError("ceiling connection");
      return;
    }
    state.ResumeTiming();
    const bool done =
        conn.run("BEGIN IMMEDIATE") && ceiling(conn, *f, rows, audited) && conn.run("COMMIT");
    if (!done) {
      state.SkipWithError(conn.error());
      return;
    }
  }
  rate(state, n);
}

// ImportBatch of one kind, on the file with the trail or without it.
template <class MakeRows, class Import>
void runImport(benchmark::State& state, const char* table, bool audited, MakeRows makeRows,
               Import importBatch, std::string (*import)(Fixture&, int)) {
  Fixture* f = fixture(state, audited);
  if (!f) return;
  const auto round = static_cast<Round>(state.range(0));
  state.SetLabel(kRoundNames[round]);
  int generation = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!prepare(state, *f, table, round, generation, [&](int g) { return import(*f, g); })) {
      return;
    }
    if (round == kChanged) ++generation;
    const auto rows = makeRows(*f, generation);
    n = rows.size();
    state.ResumeTiming();
    auto r = importBatch(*f, rows);
    if (!r || r->rejected != 0) {
      state.SkipWithError(r ? r->errors.front().error.c_str() : r.error().text.c_str());
      return;
    }
    const std::int64_t want = round == kNew    ? r->inserted
                              : round == kSame ? r->unchanged
                                               : r->updated;
    if (want != static_cast<std::int64_t>(n)) {
      state.SkipWithError("the counts do not match the round");
      return;
    }
  }
  rate(state, n);
}

auto actualRowsOf = [](Fixture& f, int generation) { return f.actualRows(generation); };
auto budgetRowsOf = [](Fixture& f, int generation) { return f.budgetRows(generation); };
auto importActualRows = [](Fixture& f, const std::vector<store::ActualRow>& rows) {
  return f.actuals().ImportBatch(Context{}, rows, {}, {});
};
auto importBudgetRows = [](Fixture& f, const std::vector<store::BudgetRow>& rows) {
  return f.budgets().ImportBatch(Context{}, rows, {}, {});
};

void BM_CeilingActuals(benchmark::State& state) {
  runCeiling(state, "actuals", false, actualRowsOf, &ceilingActuals, &importActuals);
}
void BM_CeilingAuditedActuals(benchmark::State& state) {
  runCeiling(state, "actuals", true, actualRowsOf, &ceilingActuals, &importActuals);
}
void BM_ImportActuals(benchmark::State& state) {
  runImport(state, "actuals", true, actualRowsOf, importActualRows, &importActuals);
}
void BM_ImportUntrackedActuals(benchmark::State& state) {
  runImport(state, "actuals", false, actualRowsOf, importActualRows, &importActuals);
}
void BM_CeilingBudgets(benchmark::State& state) {
  runCeiling(state, "budgets", false, budgetRowsOf, &ceilingBudgets, &importBudgets);
}
void BM_CeilingAuditedBudgets(benchmark::State& state) {
  runCeiling(state, "budgets", true, budgetRowsOf, &ceilingBudgets, &importBudgets);
}
void BM_ImportBudgets(benchmark::State& state) {
  runImport(state, "budgets", true, budgetRowsOf, importBudgetRows, &importBudgets);
}
void BM_ImportUntrackedBudgets(benchmark::State& state) {
  runImport(state, "budgets", false, budgetRowsOf, importBudgetRows, &importBudgets);
}

// The ceilings and imports of a kind side by side, each round in turn.
#define VANTREL_BATCH_BENCH(fn) \
  BENCHMARK(fn)->DenseRange(kNew, kChanged)->Unit(benchmark::kMillisecond)->UseRealTime()
VANTREL_BATCH_BENCH(BM_CeilingActuals);
VANTREL_BATCH_BENCH(BM_CeilingAuditedActuals);
VANTREL_BATCH_BENCH(BM_ImportActuals);
VANTREL_BATCH_BENCH(BM_ImportUntrackedActuals);
VANTREL_BATCH_BENCH(BM_CeilingBudgets);
VANTREL_BATCH_BENCH(BM_CeilingAuditedBudgets);
VANTREL_BATCH_BENCH(BM_ImportBudgets);
VANTREL_BATCH_BENCH(BM_ImportUntrackedBudgets);

}  // namespace

BENCHMARK_MAIN();
