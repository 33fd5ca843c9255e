// Batch imports of the large data set (200 departments x 2,100 GL accounts, one month: 420,000
// actuals, and as many budget lines) over a real SQLite file in a fresh temporary directory:
//
//   Ceiling*  the import's statements on SQLite alone: one connection with the store's
//             settings (foreign-key checks and triggers off, as for an import), BEGIN
//             IMMEDIATE, the multi-row upserts of the import (prepared once, run in the same
//             chunks) with every id already known, the refill of the touched months' totals,
//             COMMIT. Nothing of the store runs: the ceiling.
//   Import*   the same rows through ActualsRepo / BudgetRepo::ImportBatch: code maps, checks,
//             counts and the writer's transaction.
//
// Each runs into an empty table ("new": every row inserted), over the rows it holds with the
// same values ("same": every row unchanged), and with new amounts ("changed": every row
// updated). Figures are rows per second; compare Import with Ceiling of the same run. The rows
// are made before the clock starts, as a decoded request body would hand them over.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "store/actuals_repo.hpp"
#include "store/batch.hpp"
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
  static Fixture& get() {
    static Fixture f;
    return f;
  }
  const std::string& error() const { return error_; }
  store::Db& db() { return *db_; }
  const std::string& path() const { return path_; }
  const store::ActualsRepo& actuals() const { return *actuals_; }
  const store::BudgetRepo& budgets() const { return *budgets_; }
  // Row ids of department d and account g, as the ceiling binds them.
  std::int64_t deptID(int d) const { return deptIDs_[d]; }
  std::int64_t glID(int g) const { return glIDs_[g]; }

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
  Fixture() { error_ = setUp(); }

  std::string setUp() {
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
    return {};
  }

  std::string error_;
  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<store::Db> db_;
  std::unique_ptr<store::ActualsRepo> actuals_;
  std::unique_ptr<store::BudgetRepo> budgets_;
  std::vector<std::int64_t> deptIDs_, glIDs_;
};

Fixture* fixture(benchmark::State& state) {
  Fixture& f = Fixture::get();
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
    for (auto& [rows, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  bool ok() const { return ok_; }
  // Rows the upserts changed: a round that changed none makes no totals again.
  std::int64_t changed() const { return changed_; }
  const char* error() const { return sqlite3_errmsg(db_); }
  bool run(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  // Runs `count` rows in the import's chunks: `sqlFor(n)` is the statement for n rows, ?1 the
  // time, and bindRow(stmt, first, i) binds row i from parameter `first`.
  // Runs `sql` once with each argument list (the totals' refill, scope by scope).
  template <class BindScope>
  bool each(std::string_view sql, int scopes, BindScope bindScope) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr) !=
        SQLITE_OK) {
      return false;
    }
    bool ok = true;
    for (int i = 0; i < scopes && ok; ++i) {
      bindScope(stmt, i);
      ok = sqlite3_step(stmt) == SQLITE_DONE;
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    return ok;
  }

  template <class SqlFor, class BindRow>
  bool upsert(std::size_t count, std::size_t columns, SqlFor sqlFor, BindRow bindRow) {
    const char* now = "2026-03-31T12:00:00Z";
    for (std::size_t from = 0; from < count;) {
      const std::size_t n = store::batch::nextChunk(count - from);
      sqlite3_stmt*& stmt = statements_[n];
      if (stmt == nullptr) {
        const std::string sql = sqlFor(n);
        if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
          return false;
        }
      }
      sqlite3_bind_text(stmt, 1, now, -1, SQLITE_STATIC);
      for (std::size_t i = 0; i < n; ++i)
        bindRow(stmt, static_cast<int>(2 + i * columns), from + i);
      if (sqlite3_step(stmt) != SQLITE_DONE) return false;
      changed_ += sqlite3_changes(db_);
      sqlite3_reset(stmt);
      from += n;
    }
    return true;
  }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::size_t, sqlite3_stmt*> statements_;
  std::int64_t changed_ = 0;
  bool ok_ = false;
};

void bindText(sqlite3_stmt* stmt, int i, const std::string& s) {
  sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// The totals of every department's month, made again as the import makes them: clear, then
// fill, with (year, department, month) or, for budgets, (year, version, department, month).
bool refill(RawConnection& conn, const store::TotalsRefill& sql, Fixture& f, const char* version) {
  if (conn.changed() == 0) return true;
  auto bind = [&](sqlite3_stmt* stmt, int d) {
    int p = 1;
    sqlite3_bind_int64(stmt, p++, kYear);
    if (version != nullptr) sqlite3_bind_text(stmt, p++, version, -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, p++, f.deptID(d));
    sqlite3_bind_int64(stmt, p, kPeriod);
  };
  return conn.each(sql.clear, kDepts, bind) && conn.each(sql.fill, kDepts, bind);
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

void BM_CeilingActuals(benchmark::State& state) {
  Fixture* f = fixture(state);
  if (!f) return;
  const auto round = static_cast<Round>(state.range(0));
  state.SetLabel(kRoundNames[round]);
  int generation = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!prepare(state, *f, "actuals", round, generation,
                 [&](int g) { return importActuals(*f, g); })) {
      return;
    }
    if (round == kChanged) ++generation;
    const auto rows = f->actualRows(generation);
    n = rows.size();
    RawConnection conn(f->path());
    if (!conn.ok()) {
      state.SkipWithError("ceiling connection");
      return;
    }
    state.ResumeTiming();
    const bool done =
        conn.run("BEGIN IMMEDIATE") &&
        conn.upsert(rows.size(), store::ActualsRepo::kBatchColumns,
                    &store::ActualsRepo::BatchUpsertSQL,
                    [&](sqlite3_stmt* up, int p, std::size_t i) {
                      const store::ActualRow& r = rows[i];
                      sqlite3_bind_int64(up, p, r.fiscalYear);
                      sqlite3_bind_int64(up, p + 1, r.fiscalPeriod);
                      sqlite3_bind_int64(up, p + 2, f->deptID(static_cast<int>(i / kAccounts)));
                      sqlite3_bind_int64(up, p + 3, f->glID(static_cast<int>(i % kAccounts)));
                      sqlite3_bind_double(up, p + 4, r.amount);
                      bindText(up, p + 5, r.currency);
                      bindText(up, p + 6, r.source);
                    }) &&
        refill(conn, store::actualTotalsRefill(), *f, nullptr) && conn.run("COMMIT");
    if (!done) {
      state.SkipWithError(conn.error());
      return;
    }
  }
  rate(state, n);
}

void BM_ImportActuals(benchmark::State& state) {
  Fixture* f = fixture(state);
  if (!f) return;
  const auto round = static_cast<Round>(state.range(0));
  state.SetLabel(kRoundNames[round]);
  int generation = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!prepare(state, *f, "actuals", round, generation,
                 [&](int g) { return importActuals(*f, g); })) {
      return;
    }
    if (round == kChanged) ++generation;
    const auto rows = f->actualRows(generation);
    n = rows.size();
    state.ResumeTiming();
    auto r = f->actuals().ImportBatch(Context{}, rows, {}, {});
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

void BM_CeilingBudgets(benchmark::State& state) {
  Fixture* f = fixture(state);
  if (!f) return;
  const auto round = static_cast<Round>(state.range(0));
  state.SetLabel(kRoundNames[round]);
  int generation = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!prepare(state, *f, "budgets", round, generation,
                 [&](int g) { return importBudgets(*f, g); })) {
      return;
    }
    if (round == kChanged) ++generation;
    const auto rows = f->budgetRows(generation);
    n = rows.size();
    RawConnection conn(f->path());
    if (!conn.ok()) {
      state.SkipWithError("ceiling connection");
      return;
    }
    state.ResumeTiming();
    const bool done =
        conn.run("BEGIN IMMEDIATE") &&
        conn.upsert(rows.size(), store::BudgetRepo::kBatchColumns,
                    &store::BudgetRepo::BatchUpsertSQL,
                    [&](sqlite3_stmt* up, int p, std::size_t i) {
                      const store::BudgetRow& r = rows[i];
                      sqlite3_bind_int64(up, p, r.fiscalYear);
                      sqlite3_bind_int64(up, p + 1, r.fiscalPeriod);
                      bindText(up, p + 2, r.version);
                      sqlite3_bind_int64(up, p + 3, f->deptID(static_cast<int>(i / kAccounts)));
                      sqlite3_bind_int64(up, p + 4, f->glID(static_cast<int>(i % kAccounts)));
                      sqlite3_bind_double(up, p + 5, r.amount);
                      bindText(up, p + 6, r.currency);
                      bindText(up, p + 7, r.notes);
                      bindText(up, p + 8, r.createdBy);
                    }) &&
        refill(conn, store::budgetTotalsRefill(), *f, "original") && conn.run("COMMIT");
    if (!done) {
      state.SkipWithError(conn.error());
      return;
    }
  }
  rate(state, n);
}

void BM_ImportBudgets(benchmark::State& state) {
  Fixture* f = fixture(state);
  if (!f) return;
  const auto round = static_cast<Round>(state.range(0));
  state.SetLabel(kRoundNames[round]);
  int generation = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!prepare(state, *f, "budgets", round, generation,
                 [&](int g) { return importBudgets(*f, g); })) {
      return;
    }
    if (round == kChanged) ++generation;
    const auto rows = f->budgetRows(generation);
    n = rows.size();
    state.ResumeTiming();
    auto r = f->budgets().ImportBatch(Context{}, rows, {}, {});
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

// Ceiling and import of a kind side by side, each round in turn.
BENCHMARK(BM_CeilingActuals)
    ->DenseRange(kNew, kChanged)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ImportActuals)
    ->DenseRange(kNew, kChanged)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CeilingBudgets)
    ->DenseRange(kNew, kChanged)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ImportBudgets)
    ->DenseRange(kNew, kChanged)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
