#include "store/audit_repo.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <utility>
#include <variant>

#include "store/audit_pack.hpp"
#include "store/audit_trail.hpp"
#include "store/lock_repo.hpp"
#include "store/transaction.hpp"

namespace vantrel::store {
namespace {

// The read of a selection, by id from ?1, with ?2 table, ?3 row id, ?4 actor, ?5 since, ?6
// until, ?7 change set and ?8 the limit of rows (-1: none). Only the filters in use are
// written. A row is one entry or a pack of them (audit_pack.hpp): a pack is selected by its
// shared values and by the range of its row ids, and its entries by their own.
constexpr std::string_view kEachHead =
    "SELECT id, change_set, at, actor, action, table_name, row_id, coalesce(before, x''), "
    "coalesce(after, x''), coalesce(pack, x'') FROM audit WHERE id > ?1";
constexpr std::string_view kEachTable = " AND table_name = ?2";
constexpr std::string_view kEachActor = " AND actor = ?4";
constexpr std::string_view kEachSince = " AND at >= ?5";
constexpr std::string_view kEachUntil = " AND at < ?6";
// A change set's entries run from the id that numbers it to the first entry of another (a
// pack's id is its last entry's, so its first pack's id may lie past the number).
constexpr std::string_view kEachChangeSet =
    " AND id >= ?7 AND id < coalesce((SELECT n.id FROM audit n WHERE n.id > ?7 AND "
    "n.change_set <> ?7 ORDER BY n.id LIMIT 1), 9223372036854775807) AND change_set = ?7";
constexpr std::string_view kEachTail = " ORDER BY id LIMIT ?8";
// PostgreSQL: only up to the horizon ?9, read first (pg_migrate.cpp, version 9): commits there
// may become visible out of the ids' order for a moment, and a page must not show an entry
// while one before it is still on its way.
constexpr std::string_view kEachSettled = " AND id <= ?9";
constexpr std::string_view kSettled = "SELECT vantrel_audit_settled()";

// The rows whose entries may be of row ?N: its own entries' and the packs whose span holds it.
std::string rowTerm(int n) {
  const std::string p = "?" + std::to_string(n);
  return "(row_id = " + p + " OR (pack_from BETWEEN " + p + " - " + std::to_string(kPackSpan - 1) +
         " AND " + p + " AND pack_to >= " + p + "))";
}

constexpr std::string_view kChangeSetEntries =
    "SELECT id, table_name, row_id, coalesce(before, x''), coalesce(pack, x'') FROM audit WHERE "
    "id >= ?1 AND id < coalesce((SELECT n.id FROM audit n WHERE n.id > ?1 AND n.change_set <> "
    "?1 ORDER BY n.id LIMIT 1), 9223372036854775807) AND change_set = ?1 ORDER BY id";
// The first later change of a row by another change set, among the entries of their own row.
constexpr std::string_view kLaterChange =
    "SELECT change_set, id FROM audit WHERE table_name = ? AND row_id = ? AND id > ? AND "
    "change_set <> ? ORDER BY id LIMIT 1";
// The later packs of other change sets whose span holds the row (?2).
const std::string& laterPacksSQL() {
  static const std::string kSQL =
      "SELECT id, change_set, pack FROM audit WHERE table_name = ?1 AND pack_from BETWEEN ?2 - " +
      std::to_string(kPackSpan - 1) +
      " AND ?2 AND pack_to >= ?2 AND id > ?3 AND change_set <> ?4 ORDER BY id";
  return kSQL;
}

std::string eachSQL(const AuditFilter& f, bool settled) {
  std::string sql(kEachHead);
  if (settled) sql += kEachSettled;
  if (!f.table.empty()) sql += kEachTable;
  if (f.rowId != 0) sql += " AND " + rowTerm(3);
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
  model::AuditEntry e;
  std::string before, after, pack, packImages;
  bool sawRow = false;
  // The entries still wanted (-1: any number). A pack may hold fewer of the selected entries
  // than its one row counts for, so rows are read a limit at a time until enough entries are.
  std::int64_t wanted = filter.limit > 0 ? filter.limit : -1;
  std::int64_t from = filter.after;
  const Error kEnough("enough entries");
  bool enough = false;
  auto emit = [&]() -> Result<void> {
    if (auto r = fn(e); !r) return r;
    if (wanted > 0 && --wanted == 0) {
      enough = true;
      return fail(kEnough);
    }
    return {};
  };
  std::int64_t rows = 0;
  const RowFn each = [&](const Row& row) -> Result<void> {
    sawRow = true;
    ++rows;
    if (auto s = row.scanAll(e.ID, e.ChangeSet, e.At, e.Actor, e.Action, e.Table, e.RowID, before,
                             after, pack);
        !s) {
      return s;
    }
    const std::int64_t rowID = e.ID;
    if (pack.empty()) {
      from = rowID;
      auto b = decodeRowImage(before);
      if (!b) return fail(b.error());
      auto a = decodeRowImage(after);
      if (!a) return fail(a.error());
      e.Before = std::move(*b);
      e.After = std::move(*a);
      return emit();
    }
    auto entries = decodePack(rowID, pack, packImages);
    if (!entries) return fail(entries.error());
    for (const PackedEntry& p : *entries) {
      if (p.id <= filter.after || (filter.rowId != 0 && p.rowId != filter.rowId)) continue;
      e.ID = p.id;
      e.Action = p.action;
      e.RowID = p.rowId;
      auto b = decodeRowImage(p.before);
      if (!b) return fail(b.error());
      auto a = decodeRowImage(p.after);
      if (!a) return fail(a.error());
      e.Before = std::move(*b);
      e.After = std::move(*a);
      if (auto done = emit(); !done) return done;
    }
    from = rowID;
    return {};
  };
  while (wanted != 0) {
    rows = 0;
    auto r = pg ? db_.query(ctx, sql,
                            {from, filter.table, filter.rowId, filter.actor, filter.since,
                             filter.until, filter.changeSet, wanted, horizon},
                            each)
                : db_.query(ctx, sql,
                            {from, filter.table, filter.rowId, filter.actor, filter.since,
                             filter.until, filter.changeSet, wanted},
                            each);
    if (enough) return {};
    if (!r) {
      if (sawRow) return fail(r.error());
      return fail(wrap("list audit: ", r.error()));
    }
    if (wanted < 0 || rows < wanted) return {};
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
    std::string table, before, pack, packImages;
    auto note = [&](const AuditedTable* t, std::int64_t entry, std::int64_t row,
                    std::string_view image) {
      const auto [at, fresh] = index.try_emplace({std::string(t->name), row}, touched.size());
      if (fresh) {
        touched.push_back(Touched{t, row, std::string(image), entry});
      } else {
        touched[at->second].lastId = entry;
      }
    };
    auto read = txn.query(kChangeSetEntries, {changeSet}, [&](const Row& row) -> Result<void> {
      if (auto s = row.scanAll(id, table, rowId, before, pack); !s) return s;
      const AuditedTable* t = findAuditedTable(table);
      if (t == nullptr) return fail("revert: the trail names the unknown table " + table);
      if (pack.empty()) {
        note(t, id, rowId, before);
        return {};
      }
      auto entries = decodePack(id, pack, packImages);
      if (!entries) return fail(entries.error());
      for (const PackedEntry& e : *entries) note(t, e.id, e.rowId, e.before);
      return {};
    });
    if (!read) return fail(read.error());
    if (touched.empty()) {
      out.status = RevertOutcome::Status::kNotFound;
      return TxnEnd::kRollback;
    }

    // The first later change of each row: among the entries of their own row (by the index of
    // rows), and among the later packs that may hold it, each pack's rows read once.
    auto later = txn.prepare(kLaterChange);
    if (!later) return fail(later.error());
    auto laterPacks = txn.prepare(laterPacksSQL());
    if (!laterPacks) return fail(laterPacks.error());
    // A pack's (row id, entry id) pairs, sorted.
    std::unordered_map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> packs;
    for (const Touched& t : touched) {
      std::int64_t firstId = 0, firstSet = 0;
      auto r = later->query({t.table->name, t.rowId, t.lastId, changeSet},
                            [&](const Row& row) { return row.scanAll(firstSet, firstId); });
      if (!r) return fail(r.error());
      std::int64_t packId = 0, packSet = 0;
      bool found = false;
      auto p = laterPacks->query(
          {t.table->name, t.rowId, t.lastId, changeSet}, [&](const Row& row) -> Result<void> {
            if (found) return {};
            if (auto s = row.scanAll(packId, packSet, pack); !s) return s;
            auto [at, fresh] = packs.try_emplace(packId);
            if (fresh) {
              auto entries = decodePack(packId, pack, packImages);
              if (!entries) return fail(entries.error());
              at->second.reserve(entries->size());
              for (const PackedEntry& e : *entries) at->second.emplace_back(e.rowId, e.id);
              std::sort(at->second.begin(), at->second.end());
            }
            const auto& rows = at->second;
            const auto m = std::lower_bound(rows.begin(), rows.end(),
                                            std::pair<std::int64_t, std::int64_t>{t.rowId, 0});
            if (m == rows.end() || m->first != t.rowId) return {};
            found = true;
            if (firstId == 0 || m->second < firstId) {
              firstId = m->second;
              firstSet = packSet;
            }
            return {};
          });
      if (!p) return fail(p.error());
      if (firstId != 0) {
        out.conflicts.push_back(
            model::RevertConflict{std::string(t.table->name), t.rowId, firstSet});
      }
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
