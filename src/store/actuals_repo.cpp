#include "store/actuals_repo.hpp"

#include <string>

#include "core/text.hpp"
#include "store/budget_repo.hpp"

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
  auto rb = db_.queryRow(ctx, kReadBackSQL, {req.FiscalYear, req.FiscalPeriod, *deptID, *glID},
                         [&](const Row& row) -> Result<void> {
                           std::string ingestedAt;
                           auto s = row.scanAll(a.ID, a.FiscalYear, a.FiscalPeriod, a.DepartmentID,
                                                a.GLAccountID, a.Amount, a.Currency, a.Source,
                                                ingestedAt);
                           if (!s) return s;
                           auto t = parseTime(ingestedAt);
                           if (!t) return fail(t.error());
                           a.IngestedAt = *t;
                           return {};
                         });
  if (!rb) return fail(wrap("fetch ingested actual: ", rb.error()));
  return a;
}

Result<ActualsByGL> ActualsRepo::ListByPeriod(const Context& ctx, std::int64_t fiscalYear,
                                              std::int64_t fiscalPeriod,
                                              std::string_view deptCode) const {
  ActualsByGL sums;
  // Once a row has arrived, a failure belongs to reading the rows (a row that cannot be read or
  // the cursor's final error) and is passed on bare; before that it is the query's own failure.
  bool sawRow = false;
  auto add = [&](const Row& row) -> Result<void> {
    sawRow = true;
    std::string code;
    double amount = 0;
    auto s = row.scanAll(code, amount);
    if (!s) return s;
    sums[code] += amount;
    return {};
  };
  auto r = deptCode.empty()
               ? db_.query(ctx, kListByPeriodAllSQL, {fiscalYear, fiscalPeriod}, add)
               : db_.query(ctx, kListByPeriodDeptSQL, {fiscalYear, fiscalPeriod, deptCode}, add);
  if (!r) {
    if (sawRow) return fail(r.error());
    return fail(wrap("list actuals: ", r.error()));
  }
  return sums;
}

}  // namespace vantrel::store
