// The audit trail's side of the writer connection: the functions its triggers call, the
// transaction hooks that take back change-set numbers of a rolled-back transaction, the TEMP
// triggers themselves, and the batches' own entries (AuditLog) written while a table's
// triggers are taken off. The row images are in audit_image.cpp.
#include "store/audit_trail.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "store/audit_pack.hpp"
#include "store/batch.hpp"
#include "store/connection.hpp"
#include "store/sqlite_error.hpp"
#include "store/transaction.hpp"

namespace vantrel::store {
namespace {

// The writer connection's state, freed with the connection (the destructor of the first
// function registered).
struct WriterTags {
  explicit WriterTags(Connection& c) : conn(c) {}

  // The tag of the statement running now.
  ChangeTag& current() {
    const Context* ctx = conn.armed();
    return ctx != nullptr ? ctx->changeTag() : unarmed;
  }

  Connection& conn;
  // Tags numbered in the open transaction. Their Contexts live until the writer hands back
  // the outcome, which is after the transaction has ended.
  std::vector<ChangeTag*> pending;
  ChangeTag unarmed;           // statements run without a Context: one change set per transaction
  bool triggersTaken = false;  // see takeRowTriggers
};

WriterTags& tagsOf(sqlite3_context* c) {
  return *static_cast<WriterTags*>(sqlite3_user_data(c));
}

// vantrel_change_set(id of the entry being recorded): the change set of the running write.
// A tag numbered in the open transaction is that write's (its caller waits for the commit, so
// it makes no other write meanwhile); any other gets the entry's id.
void changeSetFn(sqlite3_context* c, int, sqlite3_value** argv) {
  WriterTags& tags = tagsOf(c);
  ChangeTag& tag = tags.current();
  if (tag.changeSet == 0 ||
      std::find(tags.pending.begin(), tags.pending.end(), &tag) == tags.pending.end()) {
    tag.changeSet = sqlite3_value_int64(argv[0]);
    tags.pending.push_back(&tag);
  }
  sqlite3_result_int64(c, tag.changeSet);
}

void actorFn(sqlite3_context* c, int, sqlite3_value**) {
  const std::string& actor = tagsOf(c).current().actor;
  sqlite3_result_text64(c, actor.data(), actor.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// vantrel_action(the change's own action): the tag's action when it names one.
void actionFn(sqlite3_context* c, int, sqlite3_value** argv) {
  const std::string& action = tagsOf(c).current().action;
  if (action.empty()) {
    sqlite3_result_value(c, argv[0]);
  } else {
    sqlite3_result_text64(c, action.data(), action.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
}

// vantrel_row(table index, column values...): the row image (see audit_trail.hpp).
void rowFn(sqlite3_context* c, int argc, sqlite3_value** argv) {
  const int index = sqlite3_value_int(argv[0]);
  const std::span<const AuditedTable> tables = auditedTables();
  if (index < 0 || static_cast<std::size_t>(index) >= tables.size() ||
      tables[index].columns.size() + 1 != static_cast<std::size_t>(argc) ||
      tables[index].columns.size() > kMaxAuditColumns) {
    sqlite3_result_error(c, "vantrel_row: wrong arguments", -1);
    return;
  }
  const AuditedTable& table = tables[index];
  Cell cells[kMaxAuditColumns];
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    sqlite3_value* v = argv[i + 1];
    Cell& cell = cells[i];
    switch (sqlite3_value_type(v)) {
      case SQLITE_INTEGER:
        cell.kind = Cell::Kind::kInteger;
        cell.integer = sqlite3_value_int64(v);
        break;
      case SQLITE_FLOAT:
        cell.kind = Cell::Kind::kReal;
        cell.real = sqlite3_value_double(v);
        break;
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
        cell.kind = Cell::Kind::kText;
        cell.text = std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(v)));
        break;
      }
      default:  // null; no audited column holds a blob
        break;
    }
  }
  std::string image;
  appendRowImage(image, table, std::span<const Cell>(cells, table.columns.size()));
  sqlite3_result_blob64(c, image.data(), image.size(), SQLITE_TRANSIENT);
}

// vantrel_triggers_taken(flag): whether a table's triggers are off in the open transaction.
void triggersTakenFn(sqlite3_context* c, int, sqlite3_value** argv) {
  tagsOf(c).triggersTaken = sqlite3_value_int(argv[0]) != 0;
  sqlite3_result_null(c);
}

int onCommit(void* p) {
  auto* tags = static_cast<WriterTags*>(p);
  // A table whose changes would go unrecorded from now on: the commit becomes a rollback.
  if (tags->triggersTaken) return 1;
  tags->pending.clear();
  tags->unarmed.changeSet = 0;
  return 0;  // go on with the commit
}

void onRollback(void* p) {
  auto* tags = static_cast<WriterTags*>(p);
  for (ChangeTag* tag : tags->pending) tag->changeSet = 0;
  tags->pending.clear();
  tags->unarmed.changeSet = 0;
  tags->triggersTaken = false;  // the rollback brought them back
}

void destroyTags(void* p) {
  delete static_cast<WriterTags*>(p);
}

// The row image of the trigger's new or old row (`prefix` "new." or "old.").
std::string imageCall(std::size_t index, const AuditedTable& t, std::string_view prefix) {
  std::string s = "vantrel_row(" + std::to_string(index);
  for (const AuditColumn& col : t.columns) {
    s += ", ";
    s += prefix;
    s += col.name;
  }
  s += ')';
  return s;
}

// The trigger that records each `event` (insert, update or delete) of the table.
std::string triggerSQL(const AuditedTable& t, std::string_view event, std::string_view action,
                       std::string_view rowId, std::string_view before, std::string_view after) {
  std::string s = "CREATE TEMP TRIGGER vantrel_audit_";
  s += t.name;
  s += '_';
  s += event;
  s += " AFTER ";
  s += event;
  s += " ON main.";
  s += t.name;
  s += " BEGIN INSERT INTO audit (change_set, at, actor, action, table_name, row_id, before, "
       "after) VALUES (vantrel_change_set((SELECT coalesce(max(id), 0) + 1 FROM audit)), "
       "strftime('%Y-%m-%dT%H:%M:%fZ','now'), vantrel_actor(), vantrel_action('";
  s += action;
  s += "'), '";
  s += t.name;
  s += "', ";
  s += rowId;
  s += ", ";
  s += before;
  s += ", ";
  s += after;
  s += "); END";
  return s;
}

Result<bool> hasAuditTable(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'audit'",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    return fail(sqliteError(db));
  }
  const int rc = sqlite3_step(stmt);
  Result<bool> out = rc == SQLITE_ROW;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) out = fail(sqliteError(db));
  sqlite3_finalize(stmt);
  return out;
}

Result<void> run(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(wrap("audit trail: ", sqliteError(db)));
  }
  return {};
}

}  // namespace

Result<void> installAuditTrail(Connection& conn) {
  sqlite3* db = conn.handle();
  auto present = hasAuditTable(db);
  if (!present) return fail(wrap("audit trail: ", present.error()));

  // The functions and hooks go on in any case: a batch that takes the period locks' triggers
  // off relies on them.
  auto* tags = new WriterTags(conn);
  // Only the TEMP triggers may call these: a function that a file's own schema could reach
  // would let a crafted file act on this process's state.
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DIRECTONLY;
  struct Fn {
    const char* name;
    int args;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  };
  constexpr Fn kFunctions[] = {
      {"vantrel_change_set", 1, &changeSetFn},
      {"vantrel_actor", 0, &actorFn},
      {"vantrel_action", 1, &actionFn},
      {"vantrel_row", -1, &rowFn},
      {"vantrel_triggers_taken", 1, &triggersTakenFn},
  };
  bool first = true;
  for (const Fn& f : kFunctions) {
    // The first registration owns the state: SQLite frees it with the connection, or at once
    // when the registration fails.
    const int rc = sqlite3_create_function_v2(db, f.name, f.args, kFlags, tags, f.fn, nullptr,
                                              nullptr, first ? &destroyTags : nullptr);
    if (rc != SQLITE_OK) return fail(wrap("audit trail: ", sqliteError(db)));
    first = false;
  }
  sqlite3_commit_hook(db, &onCommit, tags);
  sqlite3_rollback_hook(db, &onRollback, tags);
  if (!*present) return {};

  const std::span<const AuditedTable> tables = auditedTables();
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const AuditedTable& t = tables[i];
    const std::string oldImage = imageCall(i, t, "old.");
    const std::string newImage = imageCall(i, t, "new.");
    const std::string triggers[] = {
        triggerSQL(t, "insert", t.insertAction, "new.id", "NULL", newImage),
        triggerSQL(t, "update", t.updateAction, "new.id", oldImage, newImage),
        triggerSQL(t, "delete", t.deleteAction, "old.id", oldImage, "NULL"),
    };
    for (const std::string& sql : triggers) {
      if (auto r = run(db, sql); !r) return r;
    }
  }
  return {};
}

Result<void> AuditLog::add(Change change, std::int64_t rowId, std::span<const Cell> before,
                           std::span<const Cell> after) {
  Entry e{change, rowId, images_.size(), 0, 0, 0};
  if (!before.empty()) appendRowImage(images_, table_, before);
  e.beforeSize = images_.size() - e.before;
  e.after = images_.size();
  if (!after.empty()) appendRowImage(images_, table_, after);
  e.afterSize = images_.size() - e.after;
  entries_.push_back(e);
  if (entries_.size() >= batch::kChunkRows) return flush();
  return {};
}

Result<void> AuditLog::open() {
  // The same values the triggers record: the change set numbered by the id its first entry
  // gets, the Context's actor, the action a revert or the table names.
  auto r = txn_.query(
      "SELECT vantrel_change_set((SELECT coalesce(max(id), 0) + 1 FROM audit)), "
      "vantrel_actor(), strftime('%Y-%m-%dT%H:%M:%fZ','now'), vantrel_action(?1), "
      "vantrel_action(?2), vantrel_action(?3)",
      {table_.insertAction, table_.updateAction, table_.deleteAction}, [&](const Row& row) {
        return row.scanAll(changeSet_, actor_, at_, actions_[0], actions_[1], actions_[2]);
      });
  if (!r) return fail(wrap("audit trail: ", r.error()));
  opened_ = true;
  return {};
}

std::string AuditLog::insertSQL(std::size_t entries) {
  // The images are bound as text and stored as the blobs the triggers write; the empty image
  // is none.
  std::string sql =
      "INSERT INTO audit (change_set, at, actor, action, table_name, row_id, before, after) "
      "VALUES ";
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t p = kSharedParams + 1 + i * kEntryParams;
    sql += i == 0 ? "(" : ",(";
    sql += "?1,?2,?3,?" + std::to_string(p) + ",?4,?" + std::to_string(p + 1) + ",nullif(CAST(?" +
           std::to_string(p + 2) + " AS BLOB),x''),nullif(CAST(?" + std::to_string(p + 3) +
           " AS BLOB),x''))";
  }
  return sql;
}

namespace {

// PostgreSQL's text of insertSQL: the images travel as hex (a text parameter holds no zero
// byte), and the trail's own trigger numbers the change set.
std::string pgInsertSQL(std::size_t entries) {
  std::string sql =
      "INSERT INTO audit (change_set, at, actor, action, table_name, row_id, before, after) "
      "VALUES ";
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t p = AuditLog::kSharedParams + 1 + i * AuditLog::kEntryParams;
    sql += i == 0 ? "(" : ",(";
    sql += "?1,?2,?3,?" + std::to_string(p) + ",?4,?" + std::to_string(p + 1) + ",nullif(decode(?" +
           std::to_string(p + 2) + ", 'hex'), ''::bytea),nullif(decode(?" + std::to_string(p + 3) +
           ", 'hex'), ''::bytea))";
  }
  return sql;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// The statement texts of every chunk size, made once per process for each engine: a chunk's
// text is some 20 KB.
const std::string& chunkSQL(bool pg, std::size_t entries) {
  auto make = [](std::string (*sqlFor)(std::size_t)) {
    std::vector<std::string> out(batch::kChunkRows + 1);
    for (std::size_t n = batch::kChunkRows; n > 0; n = n / 2) out[n] = sqlFor(n);
    return out;
  };
  static const std::vector<std::string> sqlite = make(&AuditLog::insertSQL);
  static const std::vector<std::string> postgres = make(&pgInsertSQL);
  const std::vector<std::string>& texts = pg ? postgres : sqlite;
  if (entries < texts.size() && !texts[entries].empty()) return texts[entries];
  thread_local std::string other;
  other = pg ? pgInsertSQL(entries) : AuditLog::insertSQL(entries);
  return other;
}

// The statement of insertPackSQL. The row's id is its last entry's: the ids below it, down to
// the last row's, are its other entries'.
constexpr std::string_view kInsertPack =
    "INSERT INTO audit (id, change_set, at, actor, action, table_name, row_id, pack, pack_from, "
    "pack_to) VALUES ((SELECT coalesce(max(id), 0) FROM audit) + ?5, ?1, ?2, ?3, ?6, ?4, 0, "
    "CAST(?7 AS BLOB), ?8, ?9)";

}  // namespace

std::string_view AuditLog::insertPackSQL() {
  return kInsertPack;
}

Result<void> AuditLog::flush() {
  if (entries_.empty()) return {};
  if (!opened_) {
    if (auto r = open(); !r) return r;
  }
  auto done = txn_.engine() == EngineKind::kPostgres ? writeRows() : writePacks();
  if (!done) return done;
  entries_.clear();
  images_.clear();
  return {};
}

Result<void> AuditLog::writePacks() {
  const std::string_view images(images_);
  for (std::size_t from = 0; from < entries_.size();) {
    // The longest run of entries from `from` whose row ids lie within a pack's span.
    std::int64_t lo = entries_[from].rowId, hi = lo;
    std::size_t to = from + 1;
    for (; to < entries_.size(); ++to) {
      const std::int64_t id = entries_[to].rowId;
      const std::int64_t l = std::min(lo, id), h = std::max(hi, id);
      if (h - l >= kPackSpan) break;
      lo = l;
      hi = h;
    }
    if (to - from == 1) {
      // One entry alone is stored as a change's own.
      const Entry& e = entries_[from];
      auto stmt = txn_.prepare(chunkSQL(false, 1));
      if (!stmt) return fail(wrap("audit trail: ", stmt.error()));
      auto bound = stmt->bind(
          1, {changeSet_, at_, actor_, table_.name, actions_[static_cast<int>(e.change)], e.rowId,
              images.substr(e.before, e.beforeSize), images.substr(e.after, e.afterSize)});
      if (!bound) return bound;
      if (auto r = stmt->run(); !r) return fail(wrap("audit trail: ", r.error()));
      from = to;
      continue;
    }
    PackWriter pack(pack_, actions_, to - from);
    for (std::size_t i = from; i < to; ++i) {
      const Entry& e = entries_[i];
      pack.add(static_cast<int>(e.change), e.rowId, images.substr(e.before, e.beforeSize),
               images.substr(e.after, e.afterSize));
    }
    auto stmt = txn_.prepare(kInsertPack);
    if (!stmt) return fail(wrap("audit trail: ", stmt.error()));
    auto bound = stmt->bind(
        1, {changeSet_, at_, actor_, table_.name, static_cast<std::int64_t>(to - from),
            actions_[static_cast<int>(entries_[from].change)], std::string_view(pack_), lo, hi});
    if (!bound) return bound;
    if (auto r = stmt->run(); !r) return fail(wrap("audit trail: ", r.error()));
    from = to;
  }
  return {};
}

Result<void> AuditLog::writeRows() {
  constexpr std::size_t kShared = kSharedParams, kPerEntry = kEntryParams;
  const bool pg = txn_.engine() == EngineKind::kPostgres;
  const std::string_view images(images_);
  std::string before, after;
  for (std::size_t from = 0; from < entries_.size();) {
    const std::size_t n = batch::nextChunk(entries_.size() - from);
    auto stmt = txn_.prepare(chunkSQL(pg, n));
    if (!stmt) return fail(wrap("audit trail: ", stmt.error()));
    if (auto b = stmt->bind(1, {changeSet_, at_, actor_, table_.name}); !b) return b;
    for (std::size_t i = 0; i < n; ++i) {
      const Entry& e = entries_[from + i];
      const int p = static_cast<int>(kShared + 1 + i * kPerEntry);
      std::string_view b = images.substr(e.before, e.beforeSize);
      std::string_view a = images.substr(e.after, e.afterSize);
      if (pg) {
        before = hex(b);
        after = hex(a);
        b = before;
        a = after;
      }
      // PostgreSQL's transaction copies each value as it is bound.
      auto bound = stmt->bind(p, {actions_[static_cast<int>(e.change)], e.rowId, b, a});
      if (!bound) return bound;
    }
    if (auto done = stmt->run(); !done) return fail(wrap("audit trail: ", done.error()));
    from += n;
  }
  return {};
}

Result<RowTriggers> takeRowTriggers(Connection& conn, std::string_view table,
                                    std::vector<std::string>& taken) {
  sqlite3* db = conn.handle();
  RowTriggers out;
  std::vector<std::string> names, sql;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT name, sql FROM temp.sqlite_master WHERE type = 'trigger' AND "
                         "tbl_name = ?1 AND (name LIKE 'vantrel_audit_%' OR name LIKE "
                         "'vantrel_lock_%')",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    return fail(wrap("row triggers: ", sqliteError(db)));
  }
  sqlite3_bind_text64(stmt, 1, table.data(), table.size(), SQLITE_STATIC, SQLITE_UTF8);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const std::string name(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    (name.starts_with("vantrel_audit_") ? out.audit : out.locks) = true;
    names.push_back(name);
    // The schema keeps a TEMP trigger's text without TEMP: made again as written, it would be
    // the file's own.
    std::string text(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    constexpr std::string_view kHead = "CREATE TRIGGER ";
    if (!text.starts_with(kHead)) {
      sqlite3_finalize(stmt);
      return fail("row triggers: unexpected text of " + name);
    }
    text.replace(0, kHead.size(), "CREATE TEMP TRIGGER ");
    sql.push_back(std::move(text));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return fail(wrap("row triggers: ", sqliteError(db)));
  if (names.empty()) return out;
  if (auto r = run(db, "SELECT vantrel_triggers_taken(1)"); !r) return fail(r.error());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (auto r = run(db, "DROP TRIGGER temp.\"" + names[i] + "\""); !r) return fail(r.error());
    taken.push_back(std::move(sql[i]));
  }
  return out;
}

Result<void> restoreRowTriggers(Connection& conn, std::vector<std::string>& taken) {
  if (taken.empty()) return {};
  sqlite3* db = conn.handle();
  for (const std::string& sql : taken) {
    if (auto r = run(db, sql); !r) return r;
  }
  taken.clear();
  return run(db, "SELECT vantrel_triggers_taken(0)");
}

}  // namespace vantrel::store
