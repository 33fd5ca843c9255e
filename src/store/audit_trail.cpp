// The audit trail's side of the writer connection: the functions its triggers call, the
// transaction hooks that take back change-set numbers of a rolled-back transaction, and the
// TEMP triggers themselves.
#include "store/audit_trail.hpp"

#include <sqlite3.h>

#include <bit>
#include <chrono>
#include <cstdio>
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

// The number and time of a change set numbered in the open transaction.
struct Pending {
  ChangeTag* tag;
  std::string at;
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

  // The running statement's change set: numbered when its tag has none from the open
  // transaction (its caller waits for the commit, so it makes no other write meanwhile),
  // with the id the entry about to be recorded gets and the time of now.
  Result<Pending*> open() {
    ChangeTag& tag = current();
    if (!pending.empty() && pending.back().tag == &tag) return &pending.back();
    for (Pending& p : pending) {
      if (p.tag == &tag) return &p;
    }
    auto next = conn.statement("SELECT coalesce(max(id), 0) + 1 FROM audit");
    if (!next) return fail(next.error());
    const int rc = sqlite3_step(*next);
    const std::int64_t id = sqlite3_column_int64(*next, 0);
    sqlite3_reset(*next);
    if (rc != SQLITE_ROW) return fail(sqliteError(conn.handle()));
    tag.changeSet = id;
    pending.push_back(Pending{&tag, utcNow()});
    return &pending.back();
  }

  // UTC to the millisecond, as "2026-03-31T17:02:11.482Z".
  static std::string utcNow() {
    using namespace std::chrono;
    const auto now = floor<milliseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> t{now - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(t.hours().count()),
                  static_cast<int>(t.minutes().count()), static_cast<int>(t.seconds().count()),
                  static_cast<int>(t.subseconds().count()));
    return buf;
  }

  Connection& conn;
  // Change sets numbered in the open transaction. Their Contexts live until the writer hands
  // back the outcome, which is after the transaction has ended.
  std::vector<Pending> pending;
  ChangeTag unarmed;  // statements run without a Context: one change set per transaction
};

WriterTags& tagsOf(sqlite3_context* c) {
  return *static_cast<WriterTags*>(sqlite3_user_data(c));
}

// vantrel_change_set() and vantrel_at(): the number and time of the running write's change set.
void changeSetFn(sqlite3_context* c, int, sqlite3_value**) {
  auto p = tagsOf(c).open();
  if (!p) {
    sqlite3_result_error(c, p.error().text.c_str(), -1);
    return;
  }
  sqlite3_result_int64(c, (*p)->tag->changeSet);
}

void atFn(sqlite3_context* c, int, sqlite3_value**) {
  auto p = tagsOf(c).open();
  if (!p) {
    sqlite3_result_error(c, p.error().text.c_str(), -1);
    return;
  }
  const std::string& at = (*p)->at;
  sqlite3_result_text64(c, at.data(), at.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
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

constexpr unsigned char kImageTag = 'V';
enum : unsigned char { kNullValue = 0, kIntegerValue = 1, kRealValue = 2, kTextValue = 3 };

// The most bytes a varint takes.
constexpr std::size_t kMaxVarint = 10;

// Writes a row image into a buffer sized for it beforehand.
class ImageWriter {
 public:
  explicit ImageWriter(unsigned char* at) : start_(at), at_(at) {}
  void byte(unsigned char b) { *at_++ = b; }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      byte(static_cast<unsigned char>(v | 0x80));
      v >>= 7;
    }
    byte(static_cast<unsigned char>(v));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<unsigned char>((v >> (8 * i)) & 0xff));
  }
  void bytes(const void* p, std::size_t n) {
    if (n != 0) std::memcpy(at_, p, n);
    at_ += n;
  }
  std::size_t size() const { return static_cast<std::size_t>(at_ - start_); }

 private:
  unsigned char* start_;
  unsigned char* at_;
};

// vantrel_row(table index, column values...): the row image (see audit_trail.hpp).
void rowFn(sqlite3_context* c, int argc, sqlite3_value** argv) {
  const int index = sqlite3_value_int(argv[0]);
  if (index < 0 || static_cast<std::size_t>(index) >= std::size(kTables) ||
      kTables[index].columns.size() + 1 != static_cast<std::size_t>(argc)) {
    sqlite3_result_error(c, "vantrel_row: wrong arguments", -1);
    return;
  }
  // Sized first and handed to SQLite as it is, so a long text is copied once.
  std::size_t size = 1;
  for (int i = 1; i < argc; ++i) {
    size += 1 + kMaxVarint;
    if (sqlite3_value_type(argv[i]) == SQLITE_TEXT) {
      (void)sqlite3_value_text(argv[i]);  // its size is the size of this form
      size += static_cast<std::size_t>(sqlite3_value_bytes(argv[i]));
    }
  }
  auto* buf = static_cast<unsigned char*>(sqlite3_malloc64(size));
  if (buf == nullptr) {
    sqlite3_result_error_nomem(c);
    return;
  }
  ImageWriter out(buf);
  out.byte(kImageTag);
  for (int i = 1; i < argc; ++i) {
    sqlite3_value* v = argv[i];
    switch (sqlite3_value_type(v)) {
      case SQLITE_INTEGER: {
        // Zigzag: small numbers of either sign take few bytes.
        const auto n = static_cast<std::uint64_t>(sqlite3_value_int64(v));
        out.byte(kIntegerValue);
        out.varint((n << 1) ^ (0 - (n >> 63)));
        break;
      }
      case SQLITE_FLOAT:
        out.byte(kRealValue);
        out.u64(std::bit_cast<std::uint64_t>(sqlite3_value_double(v)));
        break;
      case SQLITE_TEXT: {
        const unsigned char* text = sqlite3_value_text(v);
        const auto n = static_cast<std::size_t>(sqlite3_value_bytes(v));
        out.byte(kTextValue);
        out.varint(n);
        out.bytes(text, n);
        break;
      }
      default:  // null; no audited column holds a blob
        out.byte(kNullValue);
        break;
    }
  }
  sqlite3_result_blob64(c, buf, out.size(), sqlite3_free);
}

int onCommit(void* p) {
  auto* tags = static_cast<WriterTags*>(p);
  tags->pending.clear();
  tags->unarmed.changeSet = 0;
  return 0;  // go on with the commit
}

void onRollback(void* p) {
  auto* tags = static_cast<WriterTags*>(p);
  for (Pending& pending : tags->pending) pending.tag->changeSet = 0;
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
       "after) VALUES (vantrel_change_set(), vantrel_at(), vantrel_actor(), vantrel_action('";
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

Result<model::RowImage> decodeRowImage(const AuditedTable& table, std::string_view bytes) {
  model::RowImage image;
  if (bytes.empty()) return image;
  auto bad = [] { return fail("unreadable row image"); };
  if (static_cast<unsigned char>(bytes.front()) != kImageTag) return bad();
  image.present = true;
  std::size_t at = 1;
  auto varint = [&](std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
      const auto b = static_cast<unsigned char>(bytes[at++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  image.columns.reserve(table.columns.size());
  for (const AuditColumn& column : table.columns) {
    if (at >= bytes.size()) return bad();
    const auto kind = static_cast<unsigned char>(bytes[at++]);
    model::RowImage::Value value;
    std::uint64_t n = 0;
    switch (kind) {
      case kNullValue:
        break;
      case kIntegerValue:
        if (!varint(n)) return bad();
        value = static_cast<std::int64_t>((n >> 1) ^ (0 - (n & 1)));
        break;
      case kRealValue:
        if (bytes.size() - at < 8) return bad();
        for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[at + i]);
        at += 8;
        value = std::bit_cast<double>(n);
        break;
      case kTextValue:
        if (!varint(n) || bytes.size() - at < n) return bad();
        value = std::string(bytes.substr(at, n));
        at += n;
        break;
      default:
        return bad();
    }
    image.columns.emplace_back(std::string(column.name), std::move(value));
  }
  if (at != bytes.size()) return bad();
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
      {"vantrel_change_set", 0, &changeSetFn},
      {"vantrel_at", 0, &atFn},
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
