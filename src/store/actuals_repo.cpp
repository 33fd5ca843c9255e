#include "store/actuals_repo.hpp"

#include <sqlite3.h>

#include <string>

#include "core/text.hpp"
#include "store/budget_repo.hpp"
#include "store/sqlite_error.hpp"

namespace vantrel::store {

namespace {

constexpr std::string_view kDeptIDSQL = "SELECT id FROM departments WHERE code=?";
constexpr std::string_view kGLAccountIDSQL = "SELECT id FROM gl_accounts WHERE code=?";

// A replacing ingest keeps id, currency and ingested_at of the first one: ingested_at tells
// when the key was first seen.
constexpr std::string_view kUpsertSQL =
    "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount, "
    "currency, source) VALUES (?,?,?,?,?,?,?) ON CONFLICT (fiscal_year, fiscal_period, "
    "department_id, gl_account_id) DO UPDATE SET amount=excluded.amount, source=excluded.source";

// The same upsert with the codes resolved in it, answering the stored row: one statement on the
// writer connection, whose pages stay cached, instead of two lookups and a read-back on readers
// that read their pages again after every commit. An unknown code leaves its id NULL, which the
// column refuses. (VALUES rather than INSERT ... SELECT: with triggers on the table, SQLite
// would first copy a SELECT's rows into a temporary table.)
constexpr std::string_view kUpsertByCodeSQL =
    "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount, "
    "currency, source) VALUES (?1, ?2, (SELECT id FROM departments WHERE code = ?3), (SELECT id "
    "FROM gl_accounts WHERE code = ?4), ?5, ?6, ?7) ON CONFLICT (fiscal_year, fiscal_period, "
    "department_id, gl_account_id) DO UPDATE SET amount=excluded.amount, source=excluded.source "
    "RETURNING id, fiscal_year, fiscal_period, department_id, gl_account_id, amount, currency, "
    "source, ingested_at";

// The same on PostgreSQL, as one call of the schema's function (pg_migrate.cpp, version 11):
// the lookups, the upsert and the stored row in one round trip, with the trail's order held
// only for the entry. The tenth column names the code that is unknown ('' when stored).
constexpr std::string_view kIngestSQLPg = "SELECT * FROM vantrel_ingest(?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kReadBackSQL =
    "SELECT id, fiscal_year, fiscal_period, department_id, gl_account_id, amount, currency, "
    "source, ingested_at FROM actuals WHERE fiscal_year=? AND fiscal_period=? AND "
    "department_id=? AND gl_account_id=?";

// The figures of a month, of every department or of one. The two cases are separate
// statements: a single "(? = '' OR d.code = ?)" filter keeps the index from narrowing to the
// department, so one department's report would read every department's figures of the month.
constexpr std::string_view kListByPeriodAllSQL =
    "SELECT g.code, a.amount FROM actuals a JOIN departments d ON d.id = a.department_id JOIN "
    "gl_accounts g ON g.id = a.gl_account_id WHERE a.fiscal_year = ? AND a.fiscal_period = ?";
constexpr std::string_view kListByPeriodDeptSQL =
    "SELECT g.code, a.amount FROM actuals a JOIN departments d ON d.id = a.department_id JOIN "
    "gl_accounts g ON g.id = a.gl_account_id WHERE a.fiscal_year = ? AND a.fiscal_period = ? "
    "AND d.code = ?";
// The same rows on PostgreSQL, with the department found by its (unique) code first, so that
// the index narrows to it whatever the planner's statistics say (see budget_repo.cpp). One row
// per account code, so their order does not matter.
constexpr std::string_view kListByPeriodDeptSQLPg =
    "SELECT g.code, a.amount FROM actuals a JOIN gl_accounts g ON g.id = a.gl_account_id WHERE "
    "a.fiscal_year = ? AND a.fiscal_period = ? AND a.department_id = (SELECT id FROM departments "
    "WHERE code = ?)";

constexpr std::string_view kDeleteSQL = "DELETE FROM actuals WHERE id = ?";

constexpr std::string_view kGetSQL =
    "SELECT a.id, a.fiscal_year, a.fiscal_period, a.department_id, a.gl_account_id, a.amount, "
    "a.currency, a.source, a.ingested_at, g.code FROM actuals a JOIN gl_accounts g ON g.id = "
    "a.gl_account_id WHERE a.id = ?";

// The read of a selection: the nine columns of a figure and its two codes, by id from ?1,
// with ?2 year, ?3 period, ?4 department code, ?5 GL code and ?6 the limit (-1: none). Only
// the filters in use are written (see eachSQL); the outer loop is always the actuals table.
constexpr std::string_view kEachHead =
    "SELECT a.id, a.fiscal_year, a.fiscal_period, a.department_id, a.gl_account_id, a.amount, "
    "a.currency, a.source, a.ingested_at, d.code, g.code FROM actuals a CROSS JOIN departments "
    "d ON d.id = a.department_id CROSS JOIN gl_accounts g ON g.id = a.gl_account_id WHERE a.id "
    "> ?1";
constexpr std::string_view kEachYear = "a.fiscal_year = ?2";
constexpr std::string_view kEachPeriod = "a.fiscal_period = ?3";
constexpr std::string_view kEachDept =
    "a.department_id = (SELECT id FROM departments WHERE code = ?4)";
constexpr std::string_view kEachGL =
    "a.gl_account_id = (SELECT id FROM gl_accounts WHERE code = ?5)";
constexpr std::string_view kEachTail = " ORDER BY a.id LIMIT ?6";

// One department's month is read through the key's index and sorted by id: a few thousand
// rows at most. Any wider selection walks the table in id order from the page's start with
// the filters as checks ("+" keeps an index out), so a page costs the rows up to its end
// instead of a sort of the whole selection.
std::string eachSQL(const ListFilter& f) {
  const bool indexed = f.year != 0 && f.period != 0 && !f.deptCode.empty();
  std::string sql(kEachHead);
  auto add = [&](bool used, std::string_view condition) {
    if (!used) return;
    sql += indexed ? " AND " : " AND +";
    sql += condition;
  };
  add(f.year != 0, kEachYear);
  add(f.period != 0, kEachPeriod);
  add(!f.deptCode.empty(), kEachDept);
  add(!f.glCode.empty(), kEachGL);
  sql += kEachTail;
  return sql;
}

// Reads the nine columns of a figure; `ingestedAt` holds the text between rows.
Result<void> scanActual(const Row& row, model::Actual& a, std::string& ingestedAt) {
  auto s = row.scanAll(a.ID, a.FiscalYear, a.FiscalPeriod, a.DepartmentID, a.GLAccountID, a.Amount,
                       a.Currency, a.Source, ingestedAt);
  if (!s) return s;
  auto t = parseTime(ingestedAt);
  if (!t) return fail(t.error());
  a.IngestedAt = *t;
  return {};
}

// Resolves a reference code to its row id.
[[nodiscard]] Result<std::int64_t> lookupID(Db& db, const Context& ctx, std::string_view sql,
                                            std::string_view code) {
  std::int64_t id = 0;
  auto r = db.queryRow(ctx, sql, {code}, [&](const Row& row) { return row.scan(0, id); });
  if (!r) return fail(r.error());
  return id;
}

}  // namespace

Result<model::Actual> ActualsRepo::Ingest(const Context& ctx,
                                          const model::IngestActualsRequest& req) const {
  if (db_.engine() == EngineKind::kSqlite) {
    model::Actual a;
    std::string ingestedAt;
    bool stored = false;
    Result<void> read;
    // A row that cannot be read fails the answer, not the write, as a read-back would.
    auto up = db_.execRow(ctx, kUpsertByCodeSQL,
                          {req.FiscalYear, req.FiscalPeriod, req.DeptCode, req.GLCode, req.Amount,
                           req.Currency, req.Source},
                          [&](const Row& row) -> Result<void> {
                            stored = true;
                            read = scanActual(row, a, ingestedAt);
                            return {};
                          });
    if (up) {
      if (!stored) return fail("upsert actual: no row returned");
      if (!read) return fail(wrap("fetch ingested actual: ", read.error()));
      return a;
    }
    // A refused row (an unknown code, a locked month, a value out of range): the steps one by
    // one tell which refusal comes first, and answer it as they always have.
    if (up.error().kind != ErrorKind::kStore ||
        (up.error().storeCode & 0xff) != SQLITE_CONSTRAINT) {
      return fail(wrap("upsert actual: ", up.error()));
    }
  }
  if (db_.engine() == EngineKind::kPostgres) return ingestPg(ctx, req);
  return ingestByID(ctx, req);
}

Result<model::Actual> ActualsRepo::ingestPg(const Context& ctx,
                                            const model::IngestActualsRequest& req) const {
  model::Actual a;
  std::string ingestedAt, missing;
  bool stored = false;
  Result<void> read;
  auto up = db_.execRow(ctx, kIngestSQLPg,
                        {req.FiscalYear, req.FiscalPeriod, req.DeptCode, req.GLCode, req.Amount,
                         req.Currency, req.Source},
                        [&](const Row& row) -> Result<void> {
                          stored = true;
                          read = row.scan(9, missing);
                          if (read && missing.empty()) read = scanActual(row, a, ingestedAt);
                          return {};
                        });
  // The steps' failures as the steps one by one answer them: a lookup that fails (the server
  // unreachable) is the department's, the first one.
  if (!up && up.error().kind == ErrorKind::kStore &&
      (up.error().storeCode & 0xff) == SQLITE_IOERR) {
    return fail(wrap("department " + quote(req.DeptCode) + " not found: ", up.error()));
  }
  if (!up) return fail(wrap("upsert actual: ", up.error()));
  if (!stored) return fail("upsert actual: no row returned");
  if (!read) return fail(wrap("fetch ingested actual: ", read.error()));
  if (missing == "department") {
    return fail(wrap("department " + quote(req.DeptCode) + " not found: ", noRowsError()));
  }
  if (missing == "gl") {
    return fail(wrap("GL account " + quote(req.GLCode) + " not found: ", noRowsError()));
  }
  return a;
}

Result<model::Actual> ActualsRepo::ingestByID(const Context& ctx,
                                              const model::IngestActualsRequest& req) const {
  // Any lookup failure, not only a missing row, is reported as the code not being found.
  auto deptID = lookupID(db_, ctx, kDeptIDSQL, req.DeptCode);
  if (!deptID) {
    return fail(wrap("department " + quote(req.DeptCode) + " not found: ", deptID.error()));
  }
  auto glID = lookupID(db_, ctx, kGLAccountIDSQL, req.GLCode);
  if (!glID) {
    return fail(wrap("GL account " + quote(req.GLCode) + " not found: ", glID.error()));
  }

  auto up = db_.exec(
      ctx, kUpsertSQL,
      {req.FiscalYear, req.FiscalPeriod, *deptID, *glID, req.Amount, req.Currency, req.Source});
  if (!up) return fail(wrap("upsert actual: ", up.error()));

  // Read by key, not by insert id: a replacing upsert inserts no row.
  model::Actual a;
  std::string ingestedAt;
  auto rb = db_.queryRow(ctx, kReadBackSQL, {req.FiscalYear, req.FiscalPeriod, *deptID, *glID},
                         [&](const Row& row) { return scanActual(row, a, ingestedAt); });
  if (!rb) return fail(wrap("fetch ingested actual: ", rb.error()));
  return a;
}

namespace {

Result<void> addActualSum(const Row& row, ActualsByGL& sums, bool& sawRow) {
  sawRow = true;
  std::string code;
  double amount = 0;
  auto s = row.scanAll(code, amount);
  if (!s) return s;
  sums[code] += amount;
  return {};
}

// Once a row has arrived, a failure belongs to reading the rows (a row that cannot be read or
// the cursor's final error) and is passed on bare; before that it is the query's own failure.
Result<ActualsByGL> sumsOutcome(Result<void> listed, ActualsByGL sums, bool sawRow) {
  if (!listed) {
    if (sawRow) return fail(std::move(listed.error()));
    return fail(wrap("list actuals: ", std::move(listed.error())));
  }
  return sums;
}

}  // namespace

Result<ActualsByGL> ActualsRepo::ListByPeriod(const Context& ctx, std::int64_t fiscalYear,
                                              std::int64_t fiscalPeriod,
                                              std::string_view deptCode) const {
  ActualsByGL sums;
  bool sawRow = false;
  auto add = [&](const Row& row) { return addActualSum(row, sums, sawRow); };
  auto r = deptCode.empty()
               ? db_.query(ctx, kListByPeriodAllSQL, {fiscalYear, fiscalPeriod}, add)
               : db_.query(ctx,
                           db_.engine() == EngineKind::kPostgres ? kListByPeriodDeptSQLPg
                                                                 : kListByPeriodDeptSQL,
                           {fiscalYear, fiscalPeriod, deptCode}, add);
  return sumsOutcome(std::move(r), std::move(sums), sawRow);
}

ActualsRepo::PeriodRead::PeriodRead(const ActualsRepo& repo, std::int64_t fiscalYear,
                                    std::int64_t fiscalPeriod, std::string_view deptCode)
    : query_{deptCode.empty()                             ? kListByPeriodAllSQL
             : repo.db_.engine() == EngineKind::kPostgres ? kListByPeriodDeptSQLPg
                                                          : kListByPeriodDeptSQL,
             deptCode.empty() ? std::vector<Arg>{fiscalYear, fiscalPeriod}
                              : std::vector<Arg>{fiscalYear, fiscalPeriod, deptCode},
             [this](const Row& row) { return addActualSum(row, sums_, sawRow_); },
             {}} {}

Result<ActualsByGL> ActualsRepo::PeriodRead::take() {
  return sumsOutcome(std::move(query_.outcome), std::move(sums_), sawRow_);
}

std::string_view ActualsRepo::DeleteSQL() {
  return kDeleteSQL;
}

Result<void> ActualsRepo::Each(const Context& ctx, const ListFilter& filter,
                               const EachActual& fn) const {
  const std::string sql = eachSQL(filter);
  model::Actual a;
  std::string ingestedAt, deptCode;
  bool sawRow = false;
  auto r = db_.query(ctx, sql,
                     {filter.after, filter.year, filter.period, filter.deptCode, filter.glCode,
                      filter.limit > 0 ? filter.limit : std::int64_t{-1}},
                     [&](const Row& row) -> Result<void> {
                       sawRow = true;
                       if (auto s = scanActual(row, a, ingestedAt); !s) return s;
                       if (auto s = row.scan(9, deptCode); !s) return s;
                       if (auto s = row.scan(10, a.GLCode); !s) return s;
                       return fn(a, deptCode, a.GLCode);
                     });
  if (!r) {
    // Once a row has arrived the failure is the row's, the callback's or the cursor's own.
    if (sawRow) return fail(r.error());
    return fail(wrap("list actuals: ", r.error()));
  }
  return {};
}

Result<model::Actual> ActualsRepo::Get(const Context& ctx, std::int64_t id) const {
  model::Actual a;
  std::string ingestedAt;
  auto r = db_.queryRow(ctx, kGetSQL, {id}, [&](const Row& row) -> Result<void> {
    if (auto s = scanActual(row, a, ingestedAt); !s) return s;
    return row.scan(9, a.GLCode);
  });
  if (!r) return fail(wrap("get actual: ", r.error()));
  return a;
}

Result<void> ActualsRepo::Delete(const Context& ctx, std::int64_t id) const {
  auto r = db_.exec(ctx, kDeleteSQL, {id});
  if (!r) return fail(wrap("delete actual: ", r.error()));
  return {};
}

}  // namespace vantrel::store
