// Micro benchmarks of the reports over ranges of months, uncached (the handler without an
// answer cache, as on a miss), over a real SQLite file: one department's year to date by
// account, the whole company by department (the kept totals), the forecast and version
// reports, CSV, the whole company by account (a scan of every line), the single-month variance
// report of the existing endpoint, and, in the same run, the plain GROUP BY over the budget
// lines that the kept totals replace (with the reports' index, and with the unique key alone);
// and what the totals' triggers and the indexes cost each write statement of the endpoints.
//
// The data set is chosen with REPORTS_BENCH_SET:
//   small (default)  10 departments x 100 GL accounts, seeded into a temporary file each run;
//   large            200 departments x 2,100 GL accounts x 12 months of fiscal year 2026:
//                    5.04 million budget lines in "original", 2.52 million in "forecast_1"
//                    (July to December) and 3.78 million actuals (January to September),
//                    seeded once into bench/.cache/large-year.db (REPORTS_BENCH_CACHE) and
//                    copied for each run, so a run starts from a file nobody has read yet.
// The lines are loaded through the batch import (store::BudgetRepo and ActualsRepo::ImportBatch),
// one batch of 420,000 rows per month and version on the large set; the seed prints each
// batch's rate.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "handler/reports_handler.hpp"
#include "handler/response_cache.hpp"
#include "handler/variance_handler.hpp"
#include "service/report_service.hpp"
#include "service/variance_service.hpp"
#include "store/actuals_repo.hpp"
#include "store/batch.hpp"
#include "store/budget_repo.hpp"
#include "store/db.hpp"
#include "store/migrate.hpp"
#include "store/report_repo.hpp"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

// Bumped whenever the seed below changes, so a cached file of an older seed is made again.
constexpr const char* kSeedStamp = "large-year 2";

struct DataSet {
  const char* name;
  int departments;
  int accounts;
};
constexpr DataSet kSmall{"small", 10, 100};
constexpr DataSet kLarge{"large", 200, 2100};

const DataSet& dataSet() {
  const char* v = getenv("REPORTS_BENCH_SET");
  return v && std::string(v) == "large" ? kLarge : kSmall;
}

// Runs `sql` on a plain connection; empty on success, else SQLite's message.
std::string run(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return {};
  std::string e = msg ? msg : "sqlite3_exec failed";
  sqlite3_free(msg);
  return e + " in: " + sql.substr(0, 120);
}

// The amounts are hashes of the key (department and account numbered from 1): budgets 1,000 to
// 50,900 in hundreds, the forecast within 10 % of the original, actuals within 25 % of it with
// cents.
double budgetAmount(int d, int g, int m) {
  return 1000.0 + static_cast<double>((d * 7919LL + g * 104729LL + m * 15485863LL) % 500) * 100;
}
double forecastAmount(int d, int g, int m) {
  return std::round(budgetAmount(d, g, m) *
                    (0.9 + static_cast<double>((d * 31 + g * 17 + m) % 21) / 100));
}
double actualAmount(int d, int g, int m) {
  return std::round(budgetAmount(d, g, m) *
                    (0.75 + static_cast<double>((d * 13 + g * 7 + m * 3) % 5001) / 10000) * 100) /
         100;
}

std::string code(char letter, int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "%c%04d", letter, i);
  return buf;
}

// The reference rows in one transaction, then the lines through the batch import, one batch per
// month and version (one department and account each), as a client would load them. Each batch
// prints its rate: the import's work with the totals made again for the months it touched.
std::string seed(store::Db& handle, const std::string& path, const DataSet& set) {
  {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return "open " + path;
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(db, sqlite3_close);
    const std::string d = std::to_string(set.departments);
    const std::string g = std::to_string(set.accounts);
    if (auto e =
            run(db,
                "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                "i < " +
                    d +
                    ") INSERT INTO departments (code, name) SELECT printf('D%04d', i), "
                    "printf('Department %d', i) FROM n; WITH RECURSIVE n(i) AS (SELECT 1 UNION "
                    "ALL SELECT i + 1 FROM n WHERE i < " +
                    g +
                    ") INSERT INTO gl_accounts (code, "
                    "description, type, favour_high) SELECT printf('G%04d', i), printf('Account "
                    "%d', i), CASE i % 7 WHEN 3 THEN 'cogs' WHEN 4 THEN 'headcount' WHEN 5 THEN "
                    "'revenue' WHEN 6 THEN 'capex' ELSE 'opex' END, i % 7 = 5 FROM n; COMMIT");
        !e.empty()) {
      return e;
    }
  }
  const store::BudgetRepo budgets(handle);
  const store::ActualsRepo actuals(handle);
  const Context ctx;
  const auto start = std::chrono::steady_clock::now();
  std::int64_t lines = 0;
  auto done = [&](const char* what, int m, const Result<store::BatchResult>& r,
                  std::chrono::steady_clock::time_point batchStart) -> std::string {
    if (!r) return r.error().text;
    if (r->rejected != 0) {
      return std::string(what) + " rejected: " + (r->errors.empty() ? "" : r->errors[0].error);
    }
    lines += r->rows;
    const auto now = std::chrono::steady_clock::now();
    fprintf(stderr, "seed: %s month %d, %lld rows in %.1f s (%.0f rows/s); %lld lines in %.0f s\n",
            what, m, static_cast<long long>(r->rows),
            std::chrono::duration<double>(now - batchStart).count(),
            static_cast<double>(r->rows) / std::chrono::duration<double>(now - batchStart).count(),
            static_cast<long long>(lines), std::chrono::duration<double>(now - start).count());
    return {};
  };
  for (int m = 1; m <= 12; ++m) {
    for (const char* version : {"original", "forecast_1"}) {
      if (std::string(version) == "forecast_1" && m < 7) continue;
      std::vector<store::BudgetRow> rows;
      rows.reserve(static_cast<std::size_t>(set.departments) * set.accounts);
      for (int d = 1; d <= set.departments; ++d) {
        for (int g = 1; g <= set.accounts; ++g) {
          store::BudgetRow r;
          r.deptCode = code('D', d);
          r.glCode = code('G', g);
          r.fiscalYear = 2026;
          r.fiscalPeriod = m;
          r.version = version;
          r.amount =
              std::string(version) == "original" ? budgetAmount(d, g, m) : forecastAmount(d, g, m);
          r.currency = "DKK";
          r.createdBy = "bench";
          rows.push_back(std::move(r));
        }
      }
      const auto t = std::chrono::steady_clock::now();
      if (auto e = done(version, m, budgets.ImportBatch(ctx, rows, {}, {}), t); !e.empty()) {
        return e;
      }
    }
    if (m > 9) continue;
    std::vector<store::ActualRow> rows;
    rows.reserve(static_cast<std::size_t>(set.departments) * set.accounts);
    for (int d = 1; d <= set.departments; ++d) {
      for (int g = 1; g <= set.accounts; ++g) {
        store::ActualRow r;
        r.deptCode = code('D', d);
        r.glCode = code('G', g);
        r.fiscalYear = 2026;
        r.fiscalPeriod = m;
        r.amount = actualAmount(d, g, m);
        r.currency = "DKK";
        r.source = "bench";
        rows.push_back(std::move(r));
      }
    }
    const auto t = std::chrono::steady_clock::now();
    if (auto e = done("actuals", m, actuals.ImportBatch(ctx, rows, {}, {}), t); !e.empty()) {
      return e;
    }
  }
  return {};
}

// The cached file holds the current seed on the current schema.
bool cacheCurrent(const std::string& path) {
  if (!fs::exists(path)) return false;
  auto version = store::readSchemaVersion(path);
  if (!version || *version != store::latestSchemaVersion()) return false;
  sqlite3* db = nullptr;
  bool current = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT stamp FROM bench_seed", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      current = text && std::string(text) == kSeedStamp;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return current;
}

// Makes a migrated file at `path` and seeds it.
std::string makeFile(const std::string& path, const DataSet& set) {
  auto db = store::Connect(Context{}, path);
  if (!db) return db.error().text;
  if (auto m = store::Migrate(**db); !m) return m.error().text;
  std::string e = seed(**db, path, set);
  if (e.empty()) {
    sqlite3* raw = nullptr;
    if (sqlite3_open(path.c_str(), &raw) == SQLITE_OK) {
      e = run(raw, std::string("CREATE TABLE bench_seed (stamp TEXT); INSERT INTO bench_seed "
                               "VALUES ('") +
                       kSeedStamp + "')");
    }
    sqlite3_close(raw);
  }
  (*db)->close();
  return e;
}

class Fixture {
 public:
  static Fixture& get() {
    static Fixture f;
    return f;
  }
  const std::string& error() const { return error_; }

  store::Db& db() { return *db_; }
  const std::string& path() const { return path_; }
  // A copy of the file without the reports' two indexes, made on first use; on failure `error`
  // says why.
  std::string pathWithoutReportIndexes(std::string& error) {
    const std::string copy = (dir_ / "before-reports.db").string();
    if (!fs::exists(copy)) {
      std::error_code ec;
      fs::copy_file(path_, copy, ec);
      if (ec) {
        error = "copy: " + ec.message();
        return copy;
      }
      sqlite3* db = nullptr;
      if (sqlite3_open(copy.c_str(), &db) == SQLITE_OK) {
        error = run(db, "DROP INDEX budgets_report; DROP INDEX actuals_report");
      } else {
        error = "open " + copy;
      }
      sqlite3_close(db);
    }
    return copy;
  }
  const handler::ReportsHandler& reports() const { return *reports_; }
  const handler::ReportsHandler& cachedReports() const { return *cachedReports_; }
  const handler::VarianceHandler& variance() const { return *variance_; }
  // The variance endpoint over the copy without the reports' indexes; null when it cannot be
  // made.
  const handler::VarianceHandler* varianceBefore() {
    if (!before_.handler) {
      std::string e;
      const std::string copy = pathWithoutReportIndexes(e);
      if (!e.empty()) return nullptr;
      auto db = store::Connect(Context{}, copy);  // no Migrate: it would make the indexes again
      if (!db) return nullptr;
      before_.db = std::move(*db);
      before_.budgets = std::make_unique<store::BudgetRepo>(*before_.db);
      before_.actuals = std::make_unique<store::ActualsRepo>(*before_.db);
      before_.service =
          std::make_unique<service::VarianceService>(*before_.budgets, *before_.actuals);
      before_.handler = std::make_unique<handler::VarianceHandler>(*before_.service);
    }
    return before_.handler.get();
  }

  ~Fixture() {
    if (before_.db) before_.db->close();
    if (db_) db_->close();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

 private:
  Fixture() { error_ = setUp(); }

  std::string setUp() {
    const DataSet& set = dataSet();
    std::string pattern = (fs::temp_directory_path() / "vantrel-reports-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return "mkdtemp failed";
    dir_ = pattern;
    path_ = (dir_ / "vantrel.db").string();
    const std::string& path = path_;
    if (&set == &kLarge) {
      const char* env = getenv("REPORTS_BENCH_CACHE");
      const std::string cache = env ? env : VANTREL_BENCH_CACHE_DIR "/large-year.db";
      if (!cacheCurrent(cache)) {
        fprintf(stderr, "seeding the large year into %s (once; later runs copy it)\n",
                cache.c_str());
        fs::create_directories(fs::path(cache).parent_path());
        // Named so that git ignores it as it ignores the cache itself.
        const std::string partial = cache + ".partial.db";
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(partial + suffix);
        if (auto e = makeFile(partial, set); !e.empty()) return e;
        fs::rename(partial, cache);
      }
      fs::copy_file(cache, path);
    } else if (auto e = makeFile(path, set); !e.empty()) {
      return e;
    }
    auto connected = store::Connect(Context{}, path);
    if (!connected) return connected.error().text;
    db_ = std::move(*connected);
    if (auto m = store::Migrate(*db_); !m) return m.error().text;
    reportRepo_ = std::make_unique<store::ReportRepo>(*db_);
    reportService_ = std::make_unique<service::ReportService>(*reportRepo_);
    reports_ = std::make_unique<handler::ReportsHandler>(*reportService_);
    cachedReports_ = std::make_unique<handler::ReportsHandler>(*reportService_, &cache_);
    budgets_ = std::make_unique<store::BudgetRepo>(*db_);
    actuals_ = std::make_unique<store::ActualsRepo>(*db_);
    varianceService_ = std::make_unique<service::VarianceService>(*budgets_, *actuals_);
    variance_ = std::make_unique<handler::VarianceHandler>(*varianceService_);
    return {};
  }

  std::string error_;
  fs::path dir_;
  std::string path_;
  std::unique_ptr<store::Db> db_;
  std::unique_ptr<store::ReportRepo> reportRepo_;
  std::unique_ptr<service::ReportService> reportService_;
  std::unique_ptr<handler::ReportsHandler> reports_;
  handler::ResponseCache cache_;
  std::unique_ptr<handler::ReportsHandler> cachedReports_;
  std::unique_ptr<store::BudgetRepo> budgets_;
  std::unique_ptr<store::ActualsRepo> actuals_;
  std::unique_ptr<service::VarianceService> varianceService_;
  std::unique_ptr<handler::VarianceHandler> variance_;
  struct {
    std::unique_ptr<store::Db> db;
    std::unique_ptr<store::BudgetRepo> budgets;
    std::unique_ptr<store::ActualsRepo> actuals;
    std::unique_ptr<service::VarianceService> service;
    std::unique_ptr<handler::VarianceHandler> handler;
  } before_;
};

Fixture* fixture(benchmark::State& state) {
  Fixture& f = Fixture::get();
  if (!f.error().empty()) {
    state.SkipWithError(f.error().c_str());
    return nullptr;
  }
  return &f;
}

http::Request makeRequest(const std::string& target, const std::stop_source& stop) {
  http::Request r;
  r.method = "GET";
  r.target = target;
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  r.ctx = Context(stop.get_token());
  return r;
}

// Answers `target` with `call` once per round on a fresh Response; the first answer must be a
// 200 whose body holds `expect`.
template <class Call>
void answerLoop(benchmark::State& state, const std::string& target, const std::string& expect,
                Call call) {
  Fixture* f = fixture(state);
  if (!f) return;
  const std::stop_source stop;
  http::Request req = makeRequest(target, stop);
  {
    http::Response res;
    call(*f, res, req);
    if (res.status != 200 || res.body.find(expect) == std::string::npos) {
      state.SkipWithError(
          ("status " + std::to_string(res.status) + ": " + res.body.substr(0, 200)).c_str());
      return;
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    http::Response res;
    call(*f, res, req);
    bytes += res.body.size();
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(dataSet().name);
}

void reportLoop(benchmark::State& state, const std::string& target, const std::string& expect) {
  answerLoop(state, target, expect, [&](Fixture& f, http::Response& w, http::Request& r) {
    if (target.starts_with("/api/v1/reports/forecast")) {
      f.reports().Forecast(w, r);
    } else if (target.starts_with("/api/v1/reports/versions")) {
      f.reports().Versions(w, r);
    } else {
      f.reports().Variance(w, r);
    }
  });
}

// One department, January to September, one line per GL account: about 19,000 budget lines
// and 19,000 actuals on the large set, read from the covering indexes.
void BM_DepartmentYearToDate(benchmark::State& state) {
  reportLoop(state, "/api/v1/reports/variance?year=2026&to=9&dept=D0001", R"("gl_code":"G0001")");
}
BENCHMARK(BM_DepartmentYearToDate)->Unit(benchmark::kMillisecond);

void BM_DepartmentYearToDateCSV(benchmark::State& state) {
  reportLoop(state, "/api/v1/reports/variance?year=2026&to=9&dept=D0001&format=csv", "G0001,");
}
BENCHMARK(BM_DepartmentYearToDateCSV)->Unit(benchmark::kMillisecond);

// The same request through the answer cache: after the first round only the data version is
// read.
void BM_DepartmentYearToDateCached(benchmark::State& state) {
  answerLoop(
      state, "/api/v1/reports/variance?year=2026&to=9&dept=D0001", R"("gl_code":"G0001")",
      [](Fixture& f, http::Response& w, http::Request& r) { f.cachedReports().Variance(w, r); });
}
BENCHMARK(BM_DepartmentYearToDateCached)->Unit(benchmark::kMillisecond);

// The whole company for the year, one line per department: 10 million lines behind it, read
// as the kept totals per department, month and account type.
void BM_CompanyByDepartment(benchmark::State& state) {
  reportLoop(state, "/api/v1/reports/variance?year=2026&group=department",
             R"("department":"D0001")");
}
BENCHMARK(BM_CompanyByDepartment)->Unit(benchmark::kMillisecond);

void BM_CompanyForecastByDepartment(benchmark::State& state) {
  reportLoop(state,
             "/api/v1/reports/forecast?year=2026&through=9&version=forecast_1&group=department",
             R"("department":"D0001")");
}
BENCHMARK(BM_CompanyForecastByDepartment)->Unit(benchmark::kMillisecond);

void BM_DepartmentVersions(benchmark::State& state) {
  reportLoop(state, "/api/v1/reports/versions?year=2026&from=7&to=12&dept=D0001&compare=forecast_1",
             R"("gl_code":"G0001")");
}
BENCHMARK(BM_DepartmentVersions)->Unit(benchmark::kMillisecond);

// The whole company by GL account has no kept totals: every line of the year is read.
void BM_CompanyByAccount(benchmark::State& state) {
  reportLoop(state, "/api/v1/reports/variance?year=2026", R"("gl_code":"G0001")");
}
BENCHMARK(BM_CompanyByAccount)->Unit(benchmark::kMillisecond)->Iterations(2);

// The existing single-month report of one department, on the same file (Arg 0) and on a copy
// without the reports' indexes, as before they existed (Arg 1).
void BM_VarianceOneMonth(benchmark::State& state) {
  const bool before = state.range(0) == 1;
  answerLoop(state, "/api/v1/variance?year=2026&period=3&dept=D0001", R"("gl_account_id":"G0001")",
             [before](Fixture& f, http::Response& w, http::Request& r) {
               const handler::VarianceHandler* h = before ? f.varianceBefore() : &f.variance();
               if (h) {
                 h->Report(w, r);
               } else {
                 w.status = 500;
               }
             });
  if (before) state.SetLabel(std::string(dataSet().name) + ", before the reports");
}
BENCHMARK(BM_VarianceOneMonth)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// The baseline: the year's original budget lines summed per department by SQLite, with the
// report's covering index, and with the unique key alone as before it existed (the month leads,
// so every line is fetched from the table).
void groupByLoop(benchmark::State& state, const char* indexedBy) {
  Fixture* f = fixture(state);
  if (!f) return;
  const Context ctx;
  const std::string sql = std::string("SELECT department_id, sum(amount) FROM budgets ") +
                          indexedBy +
                          " WHERE fiscal_year = ? AND version = 'original' GROUP BY department_id";
  for (auto _ : state) {
    std::int64_t groups = 0;
    auto r = f->db().query(ctx, sql, {std::int64_t{2026}}, [&](const store::Row&) -> Result<void> {
      ++groups;
      return {};
    });
    if (!r || groups != dataSet().departments) {
      state.SkipWithError(r ? "wrong number of departments" : r.error().text.c_str());
      return;
    }
  }
  state.SetLabel(dataSet().name);
}

void BM_PlainGroupBy(benchmark::State& state) {
  groupByLoop(state, "INDEXED BY budgets_report");
}
BENCHMARK(BM_PlainGroupBy)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainGroupByUniqueKey(benchmark::State& state) {
  groupByLoop(state, "INDEXED BY sqlite_autoindex_budgets_1");
}
BENCHMARK(BM_PlainGroupByUniqueKey)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the kept totals cost the write paths: the statements of the endpoints' writes (as
// ActualsRepo::Ingest and BudgetRepo run them), 1,000 per round in one transaction that is
// rolled back after the round, so every round writes into the same file. Arg 0: the schema as
// migrated; 1: the triggers off (SQLITE_DBCONFIG_ENABLE_TRIGGER), the reports' indexes kept;
// 2: the triggers off on a copy of the file without the two indexes, which is the schema before
// the reports existed. No commit, so no fsync: what is left is the statements' own work.
struct Write {
  const char* sql;
  // Binds statement parameters for write i of a round.
  void (*bind)(sqlite3_stmt*, int i, int departments, int accounts);
};

void bindKey(sqlite3_stmt* s, int at, int i, int departments, int accounts) {
  // Department and account ids follow the five seeded departments and twelve accounts.
  sqlite3_bind_int64(s, at, 6 + (i / accounts) % departments);
  sqlite3_bind_int64(s, at + 1, 13 + i % accounts);
}

constexpr Write kIngestReplace{
    "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount, "
    "currency, source) VALUES (2026, 3, ?1, ?2, ?3, 'DKK', 'bench') ON CONFLICT (fiscal_year, "
    "fiscal_period, department_id, gl_account_id) DO UPDATE SET amount=excluded.amount, "
    "source=excluded.source",
    [](sqlite3_stmt* s, int i, int d, int a) {
      bindKey(s, 1, i, d, a);
      sqlite3_bind_double(s, 3, 1234.56 + i);
    }};
constexpr Write kIngestNew{
    "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount, "
    "currency, source) VALUES (2027, 3, ?1, ?2, ?3, 'DKK', 'bench') ON CONFLICT (fiscal_year, "
    "fiscal_period, department_id, gl_account_id) DO UPDATE SET amount=excluded.amount, "
    "source=excluded.source",
    kIngestReplace.bind};
constexpr Write kBudgetCreate{
    "INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, gl_account_id, "
    "amount, currency, notes, created_by) VALUES (2027, 3, 'original', ?1, ?2, ?3, 'DKK', '', "
    "'bench')",
    kIngestReplace.bind};
constexpr Write kBudgetUpdate{
    "UPDATE budgets SET version='original', amount=?3, notes='', updated_at=strftime('%Y-%m-%dT"
    "%H:%M:%SZ','now') WHERE fiscal_year = 2026 AND fiscal_period = 3 AND version = 'original' "
    "AND department_id = ?1 AND gl_account_id = ?2",
    kIngestReplace.bind};
constexpr Write kBudgetDelete{
    "DELETE FROM budgets WHERE fiscal_year = 2026 AND fiscal_period = 3 AND version = 'original' "
    "AND department_id = ?1 AND gl_account_id = ?2",
    [](sqlite3_stmt* s, int i, int d, int a) { bindKey(s, 1, i, d, a); }};

void writeLoop(benchmark::State& state, const Write& write) {
  Fixture* f = fixture(state);
  if (!f) return;
  const DataSet& set = dataSet();
  const int mode = static_cast<int>(state.range(0));
  std::string e;
  const std::string path = mode == 2 ? f->pathWithoutReportIndexes(e) : f->path();
  sqlite3* db = nullptr;
  if (e.empty() && sqlite3_open(path.c_str(), &db) != SQLITE_OK) e = "open " + path;
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(db, sqlite3_close);
  int now = 0;
  if (e.empty()) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, mode == 0 ? 1 : 0, &now);
    e = run(db, "PRAGMA foreign_keys=ON; PRAGMA cache_size = -200000");
  }
  sqlite3_stmt* stmt = nullptr;
  if (e.empty() && sqlite3_prepare_v2(db, write.sql, -1, &stmt, nullptr) != SQLITE_OK) {
    e = sqlite3_errmsg(db);
  }
  constexpr int kPerRound = 1000;
  for (auto _ : state) {
    if (!e.empty()) break;
    state.PauseTiming();
    e = run(db, "BEGIN IMMEDIATE");
    state.ResumeTiming();
    for (int i = 0; i < kPerRound && e.empty(); ++i) {
      write.bind(stmt, i, set.departments, set.accounts);
      if (sqlite3_step(stmt) != SQLITE_DONE) e = sqlite3_errmsg(db);
      sqlite3_reset(stmt);
    }
    state.PauseTiming();
    if (auto r = run(db, "ROLLBACK"); e.empty()) e = r;
    state.ResumeTiming();
  }
  sqlite3_finalize(stmt);
  if (!e.empty()) {
    state.SkipWithError(e.c_str());
    return;
  }
  state.SetItemsProcessed(state.iterations() * kPerRound);
  state.SetLabel(std::string(set.name) + (mode == 0   ? ", as migrated"
                                          : mode == 1 ? ", triggers off"
                                                      : ", before the reports"));
}

void BM_WriteIngestReplacing(benchmark::State& state) {
  writeLoop(state, kIngestReplace);
}
void BM_WriteIngestNew(benchmark::State& state) {
  writeLoop(state, kIngestNew);
}
void BM_WriteBudgetCreate(benchmark::State& state) {
  writeLoop(state, kBudgetCreate);
}
void BM_WriteBudgetUpdate(benchmark::State& state) {
  writeLoop(state, kBudgetUpdate);
}
void BM_WriteBudgetDelete(benchmark::State& state) {
  writeLoop(state, kBudgetDelete);
}
BENCHMARK(BM_WriteIngestReplacing)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteIngestNew)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteBudgetCreate)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteBudgetUpdate)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteBudgetDelete)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // As the service runs SQLite (store/db.cpp), set before the first connection of this process
  // opens: memory statistics would put one global mutex on every allocation of every reader.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
