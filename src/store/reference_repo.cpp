#include "store/reference_repo.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace vantrel::store {

namespace {

constexpr std::string_view kUpsertDepartment =
    "INSERT INTO departments (code, name, cost_center, active) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(code) DO UPDATE SET name = excluded.name, cost_center = excluded.cost_center, "
    "active = excluded.active";
constexpr std::string_view kDepartmentByCode =
    "SELECT id, code, name, cost_center, active, created_at FROM departments WHERE code = ?";
constexpr std::string_view kListDepartments =
    "SELECT id, code, name, cost_center, active, created_at FROM departments ORDER BY code";
constexpr std::string_view kDeleteDepartment = "DELETE FROM departments WHERE id = ?";

constexpr std::string_view kUpsertGLAccount =
    "INSERT INTO gl_accounts (code, description, type, favour_high, active) VALUES (?, ?, ?, ?, "
    "?) ON CONFLICT(code) DO UPDATE SET description = excluded.description, type = "
    "excluded.type, favour_high = excluded.favour_high, active = excluded.active";
constexpr std::string_view kGLAccountByCode =
    "SELECT id, code, description, type, favour_high, active FROM gl_accounts WHERE code = ?";
constexpr std::string_view kListGLAccounts =
    "SELECT id, code, description, type, favour_high, active FROM gl_accounts ORDER BY code";
constexpr std::string_view kDeleteGLAccount = "DELETE FROM gl_accounts WHERE id = ?";

// Column order of kDepartmentByCode and kListDepartments. Only a stored 1 is true: any other
// integer a foreign writer may have left there reads as false. Every member is assigned, so a
// record can be read into again and keeps the capacity of its texts.
[[nodiscard]] Result<void> scanDepartment(const Row& row, model::Department& d) {
  std::int64_t active = 0;
  if (auto r = row.scanAll(d.ID, d.Code, d.Name, d.CostCenter, active, d.CreatedAt); !r) {
    return fail(r.error());
  }
  d.Active = active == 1;
  return {};
}

// Column order of kGLAccountByCode and kListGLAccounts.
[[nodiscard]] Result<void> scanGLAccount(const Row& row, model::GLAccount& a) {
  std::int64_t favourHigh = 0;
  std::int64_t active = 0;
  if (auto r = row.scanAll(a.ID, a.Code, a.Description, a.Type, favourHigh, active); !r) {
    return fail(r.error());
  }
  a.FavourHigh = favourHigh == 1;
  a.Active = active == 1;
  return {};
}

template <class T, class Scan>
[[nodiscard]] Result<T> getOne(Db& db, const Context& ctx, std::string_view sql,
                               std::string_view code, Scan scan) {
  T out;
  auto r = db.queryRow(ctx, sql, {code}, [&](const Row& row) { return scan(row, out); });
  if (!r) return fail(r.error());
  return out;
}

// Reads every row into one record, handed to `fn` after each row.
template <class T, class Scan>
[[nodiscard]] Result<void> eachRow(Db& db, const Context& ctx, std::string_view sql, Scan scan,
                                   const EachRecord<T>& fn) {
  T rec;
  return db.query(ctx, sql, {}, [&](const Row& row) -> Result<void> {
    if (auto r = scan(row, rec); !r) return r;
    return fn(rec);
  });
}

template <class T, class Scan>
[[nodiscard]] Result<std::vector<T>> listAll(Db& db, const Context& ctx, std::string_view sql,
                                             Scan scan) {
  std::vector<T> out;
  auto r = eachRow<T>(db, ctx, sql, scan, [&](const T& rec) -> Result<void> {
    out.push_back(rec);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

}  // namespace

// The writer connection's insert id is reset before each statement, so a non-zero id means
// this very upsert inserted; 0 means it updated the row that already had the code (possibly
// one a concurrent request inserted a moment ago), which is then read back; the record's texts
// are dropped first, so a long one is not held twice.
Result<model::Department> ReferenceRepo::CreateDepartment(const Context& ctx,
                                                          model::Department d) const {
  auto res = db_.exec(ctx, kUpsertDepartment, {d.Code, d.Name, d.CostCenter, boolToInt(d.Active)});
  if (!res) return fail(wrap("upsert department: ", res.error()));
  if (res->lastInsertId != 0) {
    d.ID = res->lastInsertId;
    return d;
  }
  const std::string code = std::move(d.Code);
  d = model::Department{};
  return getDepartmentByCode(ctx, code);
}

Result<std::vector<model::Department>> ReferenceRepo::ListDepartments(const Context& ctx) const {
  return listAll<model::Department>(db_, ctx, kListDepartments, scanDepartment);
}

Result<void> ReferenceRepo::EachDepartment(const Context& ctx,
                                           const EachRecord<model::Department>& fn) const {
  return eachRow<model::Department>(db_, ctx, kListDepartments, scanDepartment, fn);
}

Result<void> ReferenceRepo::DeleteDepartment(const Context& ctx, std::int64_t id) const {
  auto res = db_.exec(ctx, kDeleteDepartment, {id});
  if (!res) return fail(res.error());
  return {};
}

Result<model::GLAccount> ReferenceRepo::CreateGLAccount(const Context& ctx,
                                                        model::GLAccount a) const {
  auto res =
      db_.exec(ctx, kUpsertGLAccount,
               {a.Code, a.Description, a.Type, boolToInt(a.FavourHigh), boolToInt(a.Active)});
  if (!res) return fail(wrap("upsert gl_account: ", res.error()));
  if (res->lastInsertId != 0) {
    a.ID = res->lastInsertId;
    return a;
  }
  const std::string code = std::move(a.Code);
  a = model::GLAccount{};
  return getGLAccountByCode(ctx, code);
}

Result<std::vector<model::GLAccount>> ReferenceRepo::ListGLAccounts(const Context& ctx) const {
  return listAll<model::GLAccount>(db_, ctx, kListGLAccounts, scanGLAccount);
}

Result<void> ReferenceRepo::EachGLAccount(const Context& ctx,
                                          const EachRecord<model::GLAccount>& fn) const {
  return eachRow<model::GLAccount>(db_, ctx, kListGLAccounts, scanGLAccount, fn);
}

Result<void> ReferenceRepo::DeleteGLAccount(const Context& ctx, std::int64_t id) const {
  auto res = db_.exec(ctx, kDeleteGLAccount, {id});
  if (!res) return fail(res.error());
  return {};
}

Result<model::Department> ReferenceRepo::getDepartmentByCode(const Context& ctx,
                                                             std::string_view code) const {
  auto d = getOne<model::Department>(db_, ctx, kDepartmentByCode, code, scanDepartment);
  if (!d) return fail(wrap("fetch department by code: ", d.error()));
  return d;
}

Result<model::GLAccount> ReferenceRepo::getGLAccountByCode(const Context& ctx,
                                                           std::string_view code) const {
  auto a = getOne<model::GLAccount>(db_, ctx, kGLAccountByCode, code, scanGLAccount);
  if (!a) return fail(wrap("fetch gl_account by code: ", a.error()));
  return a;
}

}  // namespace vantrel::store
