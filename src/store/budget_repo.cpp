#include "store/budget_repo.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "core/text.hpp"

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
// The same rows on PostgreSQL, with the department found by its (unique) code first: the index
// then narrows to the department's lines whatever the planner's statistics say, where with the
// join a table never analysed is read for every department's lines of the month.
constexpr std::string_view kListBudgetRowsPg =
    "SELECT g.code, g.description, g.type, g.favour_high, b.amount, b.currency FROM budgets b "
    "JOIN gl_accounts g ON g.id = b.gl_account_id WHERE b.fiscal_year = ? AND b.fiscal_period = "
    "? AND b.version = ? AND b.department_id = (SELECT id FROM departments WHERE code = ?) ORDER "
    "BY g.code";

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

namespace {

// A row of the list, or the failure to read it (marked, so that it keeps its own prefix).
Result<void> addBudgetRow(const Row& row, std::vector<model::BudgetRow>& rows, bool& scanFailed) {
  model::BudgetRow r;
  std::int64_t favourHigh = 0;
  auto read = row.scanAll(r.GLCode, r.GLDescription, r.GLType, favourHigh, r.Amount, r.Currency);
  if (!read) {
    scanFailed = true;
    return fail(wrap("budget list scan: ", std::move(read.error())));
  }
  r.FavourHigh = favourHigh == 1;
  rows.push_back(std::move(r));
  return {};
}

// The list's outcome: a scan failure carries its own prefix. The Db reports prepare and step
// failures alike: one that ends the cursor after rows were read is the cursor's own final
// error and goes back as it is; one before the first row is the query's failure.
Result<std::vector<model::BudgetRow>> listOutcome(Result<void> listed,
                                                  std::vector<model::BudgetRow> rows,
                                                  bool scanFailed) {
  if (!listed) {
    if (scanFailed || !rows.empty()) return fail(std::move(listed.error()));
    return fail(wrap("budget list: ", std::move(listed.error())));
  }
  return rows;
}

}  // namespace

Result<std::vector<model::BudgetRow>> BudgetRepo::List(const Context& ctx, std::int64_t fiscalYear,
                                                       std::int64_t fiscalPeriod,
                                                       std::string_view deptCode,
                                                       std::string_view version) const {
  std::vector<model::BudgetRow> rows;
  bool scanFailed = false;
  const std::string_view listSQL =
      db_.engine() == EngineKind::kPostgres ? kListBudgetRowsPg : kListBudgetRows;
  auto listed = db_.query(ctx, listSQL, {fiscalYear, fiscalPeriod, version, deptCode},
                          [&](const Row& row) { return addBudgetRow(row, rows, scanFailed); });
  return listOutcome(std::move(listed), std::move(rows), scanFailed);
}

BudgetRepo::ListRead::ListRead(const BudgetRepo& repo, std::int64_t fiscalYear,
                               std::int64_t fiscalPeriod, std::string_view deptCode,
                               std::string_view version)
    : query_{repo.db_.engine() == EngineKind::kPostgres ? kListBudgetRowsPg : kListBudgetRows,
             {fiscalYear, fiscalPeriod, version, deptCode},
             [this](const Row& row) { return addBudgetRow(row, rows_, scanFailed_); },
             {}} {}

Result<std::vector<model::BudgetRow>> BudgetRepo::ListRead::take() {
  return listOutcome(std::move(query_.outcome), std::move(rows_), scanFailed_);
}

std::string_view BudgetRepo::DeleteSQL() {
  return kDeleteBudget;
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
