#include "store/audit_repo.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>
#include <variant>

#include "store/audit_trail.hpp"
#include "store/lock_repo.hpp"
#include "store/transaction.hpp"

namespace vantrel::store {
namespace {

// The read of a selection, by id from ?1, with ?2 table, ?3 row id, ?4 actor, ?5 since, ?6
// until, ?7 change set and ?8 the limit (-1: none). Only the filters in use are written.
constexpr std::string_view kEachHead =
    "SELECT id, change_set, at, actor, action, table_name, row_id, coalesce(before, x''), "
    "coalesce(after, x'') FROM audit WHERE id > ?1";
constexpr std::string_view kEachTable = " AND table_name = ?2";
constexpr std::string_view kEachRow = " AND row_id = ?3";
constexpr std::string_view kEachActor = " AND actor = ?4";
constexpr std::string_view kEachSince = " AND at >= ?5";
constexpr std::string_view kEachUntil = " AND at < ?6";
// A change set's entries run from the id that numbers it to the first entry of another.
constexpr std::string_view kEachChangeSet =
    " AND id >= ?7 AND id < coalesce((SELECT n.id FROM audit n WHERE n.id > ?7 AND "
    "n.change_set <> ?7 ORDER BY n.id LIMIT 1), 9223372036854775807) AND change_set = ?7";
constexpr std::string_view kEachTail = " ORDER BY id LIMIT ?8";
// PostgreSQL: only up to the horizon ?9, read first (pg_migrate.cpp, version 9): commits there
// may become visible out of the ids' order for a moment, and a page must not show an entry
// while one before it is still on its way.
constexpr std::string_view kEachSettled = " AND id <= ?9";
constexpr std::string_view kSettled = "SELECT vantrel_audit_settled()";

constexpr std::string_view kChangeSetEntries =
    "SELECT id, table_name, row_id, coalesce(before, x'') FROM audit WHERE id >= ?1 AND id < "
    "coalesce((SELECT n.id FROM audit n WHERE n.id > ?1 AND n.change_set <> ?1 ORDER BY n.id "
    "LIMIT 1), 9223372036854775807) AND change_set = ?1 ORDER BY id";
// The first later change of a row by another change set.
constexpr std::string_view kLaterChange =
    "SELECT change_set FROM audit WHERE table_name = ? AND row_id = ? AND id > ? AND "
    "change_set <> ? ORDER BY id LIMIT 1";

std::string eachSQL(const AuditFilter& f, bool settled) {
  std::string sql(kEachHead);
  if (settled) sql += kEachSettled;
  if (!f.table.empty()) sql += kEachTable;
  if (f.rowId != 0) sql += kEachRow;
  if (!f.actor.empty()) sql += kEachActor;
  if (!f.since.empty()) sql += kEachSince;
  if (!f.until.empty()) sql += kEachUntil;
  if (f.changeSet != 0) sql += kEachChangeSet;
  sql += kEachTail;
  return sql;
}

// The statements that put a row back: its delete, and its upsert by id with every column of
// its image. They are made from the audited table's columns (the same list the images are
// written from), so an image and its restore cannot disagree.
struct RestoreSQL {
  std::string remove;
  std::string upsert;
};

std::string makeUpsert(const AuditedTable& t) {
  std::string cols, values, sets;
  for (const AuditColumn& c : t.columns) {
    if (!cols.empty()) {
      cols += ", ";
      values += ", ";
    }
    cols += c.name;
    // A null text travels as the empty text, which no nullable column here may hold.
    values += c.nullable ? "NULLIF(?, '')" : "?";
    if (c.name == "id") continue;
    if (!sets.empty()) sets += ", ";
    sets += std::string(c.name) + " = excluded." + std::string(c.name);
  }
  return "INSERT INTO " + std::string(t.name) + " (" + cols + ") VALUES (" + values +
         ") ON CONFLICT (id) DO UPDATE SET " + sets;
}

const RestoreSQL& restoreSQL(const AuditedTable& t) {
  static const std::map<std::string_view, RestoreSQL> kAll = [] {
    std::map<std::string_view, RestoreSQL> all;
    for (const AuditedTable& table : auditedTables()) {
      all[table.name] =
          RestoreSQL{"DELETE FROM " + std::string(table.name) + " WHERE id = ?", makeUpsert(table)};
    }
    return all;
  }();
  return kAll.at(t.name);
}

using Value = std::variant<std::int64_t, double, std::string>;

Arg toArg(const Value& v) {
  return std::visit([](const auto& x) { return Arg(x); }, v);
}

// Runs `stmt` with `values` as its arguments; the count is fixed by the table, the list of
// arguments by the compiler.
template <std::size_t... I>
Result<ExecResult> execWith(Transaction::Statement& stmt, const std::vector<Value>& values,
                            std::index_sequence<I...>) {
  return stmt.exec({toArg(values[I])...});
}

template <std::size_t N>
Result<ExecResult> execCount(Transaction::Statement& stmt, const std::vector<Value>& values) {
  return execWith(stmt, values, std::make_index_sequence<N>{});
}

Result<ExecResult> execValues(Transaction::Statement& stmt, const std::vector<Value>& values) {
  using Exec = Result<ExecResult> (*)(Transaction::Statement&, const std::vector<Value>&);
  static constexpr auto kByCount = []<std::size_t... N>(std::index_sequence<N...>) {
    return std::array<Exec, sizeof...(N)>{&execCount<N>...};
  }
  (std::make_index_sequence<16>{});
  if (values.size() >= kByCount.size()) return fail("revert: too many columns");
  return kByCount[values.size()](stmt, values);
}

// The column values of a row image, in the table's column order.
Result<std::vector<Value>> imageValues(const AuditedTable& t, std::string_view bytes) {
  auto image = decodeRowImage(bytes);
  if (!image) return fail(image.error());
  std::vector<Value> out;
  out.reserve(t.columns.size());
  for (const AuditColumn& c : t.columns) {
    const auto m = std::find_if(image->columns.begin(), image->columns.end(),
                                [&](const auto& col) { return col.first == c.name; });
    if (m == image->columns.end()) return fail("the row image has no " + std::string(c.name));
    const model::RowImage::Value& v = m->second;
    if (std::holds_alternative<std::int64_t>(v)) {
      out.emplace_back(std::get<std::int64_t>(v));
    } else if (std::holds_alternative<double>(v)) {
      out.emplace_back(std::get<double>(v));
    } else if (std::holds_alternative<std::string>(v)) {
      out.emplace_back(std::get<std::string>(v));
    } else if (c.nullable) {
      out.emplace_back(std::string());
    } else {
      return fail("the row image has no value for " + std::string(c.name));
    }
  }
  return out;
}

// One row the change set touched.
struct Touched {
  const AuditedTable* table;
  std::int64_t rowId;
  std::string before;   // the image before the change set's first change of it; "" for none
  std::int64_t lastId;  // the change set's last entry for it
};

// Sets the tag's action for the revert's own changes, and clears it again.
class ActionScope {
 public:
  ActionScope(ChangeTag& tag, std::string_view action) : tag_(tag) { tag_.action = action; }
  ~ActionScope() { tag_.action.clear(); }
  ActionScope(const ActionScope&) = delete;
  ActionScope& operator=(const ActionScope&) = delete;

 private:
  ChangeTag& tag_;
};

}  // namespace

Result<void> AuditRepo::Each(const Context& ctx, const AuditFilter& filter,
                             const EachEntry& fn) const {
  const bool pg = db_.engine() == EngineKind::kPostgres;
  std::int64_t horizon = 0;
  if (pg) {
    auto h = db_.queryRow(ctx, kSettled, {}, [&](const Row& row) { return row.scan(0, horizon); });
    if (!h) return fail(wrap("list audit: ", h.error()));
  }
  const std::string sql = eachSQL(filter, pg);
  const std::int64_t limit = filter.limit > 0 ? filter.limit : std::int64_t{-1};
  model::AuditEntry e;
  std::string before, after;
  bool sawRow = false;
  const RowFn each = [&](const Row& row) -> Result<void> {
    sawRow = true;
    if (auto s = row.scanAll(e.ID, e.ChangeSet, e.At, e.Actor, e.Action, e.Table, e.RowID, before,
                             after);
        !s) {
      return s;
    }
    auto b = decodeRowImage(before);
    if (!b) return fail(b.error());
    auto a = decodeRowImage(after);
    if (!a) return fail(a.error());
    e.Before = std::move(*b);
    e.After = std::move(*a);
    return fn(e);
  };
  auto r = pg ? db_.query(ctx, sql,
                          {filter.after, filter.table, filter.rowId, filter.actor, filter.since,
                           filter.until, filter.changeSet, limit, horizon},
                          each)
              : db_.query(ctx, sql,
                          {filter.after, filter.table, filter.rowId, filter.actor, filter.since,
                           filter.until, filter.changeSet, limit},
                          each);
  if (!r) {
    if (sawRow) return fail(r.error());
    return fail(wrap("list audit: ", r.error()));
  }
  return {};
}

Result<RevertOutcome> AuditRepo::Revert(const Context& ctx, std::int64_t changeSet,
                                        bool force) const {
  RevertOutcome out;
  const ActionScope scope(ctx.changeTag(), kRevertAction);
  auto done = db_.transact(ctx, [&](Transaction& txn) -> Result<TxnEnd> {
    // The rows in the order of their first change, each with its image before it.
    std::vector<Touched> touched;
    std::map<std::pair<std::string, std::int64_t>, std::size_t> index;
    std::int64_t id = 0, rowId = 0;
    std::string table, before;
    auto read = txn.query(kChangeSetEntries, {changeSet}, [&](const Row& row) -> Result<void> {
      if (auto s = row.scanAll(id, table, rowId, before); !s) return s;
      const AuditedTable* t = findAuditedTable(table);
      if (t == nullptr) return fail("revert: the trail names the unknown table " + table);
      const auto [at, fresh] = index.try_emplace({table, rowId}, touched.size());
      if (fresh) {
        touched.push_back(Touched{t, rowId, before, id});
      } else {
        touched[at->second].lastId = id;
      }
      return {};
    });
    if (!read) return fail(read.error());
    if (touched.empty()) {
      out.status = RevertOutcome::Status::kNotFound;
      return TxnEnd::kRollback;
    }

    auto later = txn.prepare(kLaterChange);
    if (!later) return fail(later.error());
    for (const Touched& t : touched) {
      auto r = later->query({t.table->name, t.rowId, t.lastId, changeSet},
                            [&](const Row& row) -> Result<void> {
                              model::RevertConflict c{std::string(t.table->name), t.rowId, 0};
                              if (auto s = row.scan(0, c.ChangeSet); !s) return s;
                              out.conflicts.push_back(std::move(c));
                              return {};
                            });
      if (!r) return fail(r.error());
    }
    if (!out.conflicts.empty() && !force) {
      out.status = RevertOutcome::Status::kLaterChanges;
      return TxnEnd::kRollback;
    }
    out.conflicts.clear();

    // Undone in the reverse order of the changes: what was changed last goes back first.
    std::sort(touched.begin(), touched.end(),
              [](const Touched& a, const Touched& b) { return a.lastId > b.lastId; });
    for (const Touched& t : touched) {
      const RestoreSQL& sql = restoreSQL(*t.table);
      Result<ExecResult> restored = ExecResult{};
      if (t.before.empty()) {
        auto stmt = txn.prepare(sql.remove);
        if (!stmt) return fail(stmt.error());
        restored = stmt->exec({t.rowId});
      } else {
        auto values = imageValues(*t.table, t.before);
        if (!values) {
          out.status = RevertOutcome::Status::kRefused;
          out.message = "change set " + std::to_string(changeSet) +
                        " cannot be reverted: " + std::string(t.table->name) + " " +
                        std::to_string(t.rowId) + ": " + values.error().text;
          return TxnEnd::kRollback;
        }
        auto stmt = txn.prepare(sql.upsert);
        if (!stmt) return fail(stmt.error());
        restored = execValues(*stmt, *values);
      }
      if (!restored) {
        const Error& e = restored.error();
        if (auto locked = lockRefusal(e)) {
          out.status = RevertOutcome::Status::kRefused;
          out.message = std::move(*locked);
          return TxnEnd::kRollback;
        }
        if (e.kind == ErrorKind::kStore && (e.storeCode & 0xff) == SQLITE_CONSTRAINT) {
          out.status = RevertOutcome::Status::kRefused;
          out.message = "change set " + std::to_string(changeSet) +
                        " cannot be reverted: " + std::string(t.table->name) + " " +
                        std::to_string(t.rowId) + ": " + e.text;
          return TxnEnd::kRollback;
        }
        return fail(e);
      }
      if (restored->rowsAffected > 0) ++out.result.Restored;
    }
    return TxnEnd::kCommit;
  });
  if (!done) return fail(wrap("revert change set: ", done.error()));
  if (out.status == RevertOutcome::Status::kReverted && ctx.changeTag().changeSet != 0) {
    out.result.ChangeSet = ctx.changeTag().changeSet;
  }
  return out;
}

}  // namespace vantrel::store
