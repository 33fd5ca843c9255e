// The audit trail's side of the writer connection: the functions its triggers call, the
// transaction hooks that take back change-set numbers of a rolled-back transaction, and the
// TEMP triggers themselves.
#include "store/audit_trail.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "store/connection.hpp"
#include "store/sqlite_error.hpp"

namespace vantrel::store {
namespace {

constexpr AuditColumn kDepartmentColumns[] = {
    {"id"}, {"code"}, {"name"}, {"cost_center"}, {"active"}, {"created_at"},
};
constexpr AuditColumn kGLAccountColumns[] = {
    {"id"}, {"code"}, {"description"}, {"type"}, {"favour_high"}, {"active"},
};
constexpr AuditColumn kBudgetColumns[] = {
    {"id"},         {"fiscal_year"},   {"fiscal_period"},
    {"version"},    {"department_id"}, {"gl_account_id"},
    {"amount"},     {"currency"},      {"notes"},
    {"created_by"}, {"created_at"},    {"updated_at"},
};
constexpr AuditColumn kActualColumns[] = {
    {"id"},     {"fiscal_year"}, {"fiscal_period"}, {"department_id"}, {"gl_account_id"},
    {"amount"}, {"currency"},    {"source"},        {"ingested_at"},
};
constexpr AuditColumn kLockColumns[] = {
    {"id"}, {"fiscal_year"}, {"fiscal_period"}, {"version", true}, {"locked_at"}, {"locked_by"},
};

constexpr AuditedTable kTables[] = {
    {"departments", kDepartmentColumns, "upsert", "upsert", "delete"},
    {"gl_accounts", kGLAccountColumns, "upsert", "upsert", "delete"},
    {"budgets", kBudgetColumns, "create", "update", "delete"},
    {"actuals", kActualColumns, "ingest", "replace", "delete"},
    {"period_locks", kLockColumns, "lock", "update", "unlock"},
};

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
  ChangeTag unarmed;  // statements run without a Context: one change set per transaction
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

constexpr char kImageTag = 'R';
enum : unsigned char { kNullValue = 0, kIntegerValue = 1, kRealValue = 2, kTextValue = 3 };

// Writes a row image into a buffer sized for it beforehand.
class ImageWriter {
 public:
  explicit ImageWriter(char* at) : at_(at) {}
  void byte(unsigned char b) { *at_++ = static_cast<char>(b); }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<unsigned char>((v >> (8 * i)) & 0xff));
  }
  void bytes(const void* p, std::size_t n) {
    if (n != 0) std::memcpy(at_, p, n);
    at_ += n;
  }

 private:
  char* at_;
};

// vantrel_row(table index, column values...): the row image (see audit_trail.hpp).
void rowFn(sqlite3_context* c, int argc, sqlite3_value** argv) {
  const int index = sqlite3_value_int(argv[0]);
  if (index < 0 || static_cast<std::size_t>(index) >= std::size(kTables) ||
      kTables[index].columns.size() + 1 != static_cast<std::size_t>(argc)) {
    sqlite3_result_error(c, "vantrel_row: wrong arguments", -1);
    return;
  }
  const AuditedTable& table = kTables[index];
  // Sized first and handed to SQLite as it is, so a long text is copied once.
  std::size_t size = 1;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    size += 2 + table.columns[i].name.size() + 8;
    if (sqlite3_value_type(argv[i + 1]) == SQLITE_TEXT) {
      (void)sqlite3_value_text(argv[i + 1]);  // its size is the size of this form
      size += static_cast<std::size_t>(sqlite3_value_bytes(argv[i + 1]));
    }
  }
  char* buf = static_cast<char*>(sqlite3_malloc64(size));
  if (buf == nullptr) {
    sqlite3_result_error_nomem(c);
    return;
  }
  ImageWriter out(buf);
  out.byte(kImageTag);
  std::size_t used = 1;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    sqlite3_value* v = argv[i + 1];
    const std::string_view name = table.columns[i].name;
    out.byte(static_cast<unsigned char>(name.size()));
    out.bytes(name.data(), name.size());
    used += 2 + name.size();
    switch (sqlite3_value_type(v)) {
      case SQLITE_INTEGER:
        out.byte(kIntegerValue);
        out.u64(static_cast<std::uint64_t>(sqlite3_value_int64(v)));
        used += 8;
        break;
      case SQLITE_FLOAT:
        out.byte(kRealValue);
        out.u64(std::bit_cast<std::uint64_t>(sqlite3_value_double(v)));
        used += 8;
        break;
      case SQLITE_TEXT: {
        const unsigned char* text = sqlite3_value_text(v);
        const auto n = static_cast<std::size_t>(sqlite3_value_bytes(v));
        out.byte(kTextValue);
        out.u64(n);
        out.bytes(text, n);
        used += 8 + n;
        break;
      }
      default:  // null; no audited column holds a blob
        out.byte(kNullValue);
        break;
    }
  }
  sqlite3_result_blob64(c, buf, used, sqlite3_free);
}

int onCommit(void* p) {
  auto* tags = static_cast<WriterTags*>(p);
  tags->pending.clear();
  tags->unarmed.changeSet = 0;
  return 0;  // go on with the commit
}

void onRollback(void* p) {
  auto* tags = static_cast<WriterTags*>(p);
  for (ChangeTag* tag : tags->pending) tag->changeSet = 0;
  tags->pending.clear();
  tags->unarmed.changeSet = 0;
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

std::span<const AuditedTable> auditedTables() {
  return kTables;
}

const AuditedTable* findAuditedTable(std::string_view name) {
  for (const AuditedTable& t : kTables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

Result<model::RowImage> decodeRowImage(std::string_view bytes) {
  model::RowImage image;
  if (bytes.empty()) return image;
  auto bad = [] { return fail("unreadable row image"); };
  if (bytes.front() != kImageTag) return bad();
  image.present = true;
  std::size_t at = 1;
  auto u64 = [&]() {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    at += 8;
    return v;
  };
  while (at < bytes.size()) {
    const auto nameSize = static_cast<unsigned char>(bytes[at++]);
    if (bytes.size() - at < nameSize + 1u) return bad();
    std::string name(bytes.substr(at, nameSize));
    at += nameSize;
    const auto kind = static_cast<unsigned char>(bytes[at++]);
    model::RowImage::Value value;
    if (kind != kNullValue && bytes.size() - at < 8) return bad();
    switch (kind) {
      case kNullValue:
        break;
      case kIntegerValue:
        value = static_cast<std::int64_t>(u64());
        break;
      case kRealValue:
        value = std::bit_cast<double>(u64());
        break;
      case kTextValue: {
        const std::uint64_t n = u64();
        if (bytes.size() - at < n) return bad();
        value = std::string(bytes.substr(at, n));
        at += n;
        break;
      }
      default:
        return bad();
    }
    image.columns.emplace_back(std::move(name), std::move(value));
  }
  return image;
}

Result<void> installAuditTrail(Connection& conn) {
  sqlite3* db = conn.handle();
  auto present = hasAuditTable(db);
  if (!present) return fail(wrap("audit trail: ", present.error()));
  if (!*present) return {};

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

  for (std::size_t i = 0; i < std::size(kTables); ++i) {
    const AuditedTable& t = kTables[i];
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

}  // namespace vantrel::store
