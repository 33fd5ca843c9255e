// One PostgreSQL connection: statement texts, prepared statements, the asynchronous wait for a
// result, and PostgreSQL's errors as the store's.
#include "store/pg_connection.hpp"

#include <poll.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <type_traits>
#include <variant>

#include "store/connection.hpp"

namespace vantrel::store {

namespace {

// The type ids of pg_type that Row reads as numbers (the others are text).
constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23,
              kTextOid = 25, kFloat4Oid = 700, kFloat8Oid = 701, kNumericOid = 1700;

// Tables whose rows have an id that an INSERT reports (ExecResult::lastInsertId).
constexpr std::string_view kTablesWithId[] = {
    "departments", "gl_accounts", "budgets",        "actuals",           "period_locks",
    "api_tokens",  "webhooks",    "webhook_outbox", "webhook_deliveries"};

bool startsWithWord(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != word[i]) return false;
  }
  return s.size() == word.size() || !std::isalnum(static_cast<unsigned char>(s[word.size()]));
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == ';')) {
    s.remove_suffix(1);
  }
  return s;
}

// "?" and "?N" outside quotes become "$n" and "$N"; blob literals become bytea.
std::string numberParameters(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int next = 0;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote != 0) {
      out += c;
      if (c == quote) quote = 0;  // a doubled quote reopens at once
      continue;
    }
    // A blob literal, x'0a1b', is the bytea of its hex digits.
    if ((c == 'x' || c == 'X') && i + 1 < sql.size() && sql[i + 1] == '\'' &&
        (i == 0 || !(std::isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '_'))) {
      const std::size_t close = sql.find('\'', i + 2);
      if (close != std::string_view::npos) {
        out += "decode('";
        out.append(sql.substr(i + 2, close - i - 2));
        out += "', 'hex')";
        i = close;
        continue;
      }
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
      continue;
    }
    if (c != '?') {
      out += c;
      continue;
    }
    std::size_t j = i + 1;
    while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) ++j;
    out += '$';
    if (j > i + 1) {
      out.append(sql.substr(i + 1, j - i - 1));
      i = j - 1;
    } else {
      out += std::to_string(++next);
    }
  }
  return out;
}

Error storeError(std::string text, int code) {
  return Error(std::move(text), ErrorKind::kStore, code);
}

// SQLite's code of the same family as SQLSTATE `state`.
int sqliteCodeFor(std::string_view state) {
  if (state == "23505") return SQLITE_CONSTRAINT_UNIQUE;
  if (state == "23503") return SQLITE_CONSTRAINT_FOREIGNKEY;
  if (state == "23514") return SQLITE_CONSTRAINT_CHECK;
  if (state == "23502") return SQLITE_CONSTRAINT_NOTNULL;
  if (state == "VL001") return SQLITE_CONSTRAINT_FUNCTION;  // a period lock (pg_migrate.cpp)
  if (state.starts_with("23")) return SQLITE_CONSTRAINT;
  if (state == "40001" || state == "40P01" || state == "55P03") return SQLITE_BUSY;
  if (state == "57014") return SQLITE_INTERRUPT;
  if (state.starts_with("22")) return SQLITE_MISMATCH;
  if (state.starts_with("08") || state.starts_with("57P")) return SQLITE_IOERR;
  if (state == "53100") return SQLITE_FULL;
  return SQLITE_ERROR;
}

std::string firstLine(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s.empty() ? std::string("connection to the database lost") : s;
}

// SQLite reads "a CROSS JOIN b x ON ..." as an inner join in that order; PostgreSQL has no ON
// after CROSS JOIN, and plans the join order itself.
void crossJoinsWithOn(std::string& text) {
  const std::string up = upper(text);
  constexpr std::string_view kCross = "CROSS JOIN ";
  std::size_t shift = 0;
  for (auto at = up.find(kCross); at != std::string::npos; at = up.find(kCross, at + 1)) {
    // The table and its alias, then ON.
    std::size_t i = at + kCross.size();
    for (int word = 0; word < 2; ++word) {
      while (i < up.size() && (std::isalnum(static_cast<unsigned char>(up[i])) || up[i] == '_')) {
        ++i;
      }
      while (i < up.size() && up[i] == ' ') ++i;
    }
    if (up.compare(i, 3, "ON ") != 0) continue;
    text.erase(at - shift, 6);  // "CROSS "
    shift += 6;
  }
}

// SQLite's index hints ("INDEXED BY name", "NOT INDEXED") go: PostgreSQL chooses itself.
void indexHints(std::string& text) {
  for (std::string_view hint : {" INDEXED BY ", " NOT INDEXED"}) {
    for (auto at = upper(text).find(hint); at != std::string::npos; at = upper(text).find(hint)) {
      std::size_t end = at + hint.size();
      if (hint == " INDEXED BY ") {
        while (end < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
          ++end;
        }
      }
      text.erase(at, end - at);
    }
  }
}

// SQLite's unary "+" before a column in a condition ("AND +b.version = ?") keeps an index out;
// PostgreSQL has no unary plus for text, and chooses itself.
void unaryPlusHints(std::string& text) {
  constexpr std::string_view kAndPlus = " AND +";
  for (auto at = text.find(kAndPlus); at != std::string::npos; at = text.find(kAndPlus, at + 1)) {
    const std::size_t next = at + kAndPlus.size();
    if (next < text.size() &&
        (std::isalpha(static_cast<unsigned char>(text[next])) || text[next] == '_')) {
      text.erase(next - 1, 1);
    }
  }
}

// A negative LIMIT is no limit on SQLite; PostgreSQL refuses it, and takes NULL for none.
void negativeLimits(std::string& text) {
  constexpr std::string_view kLimit = "LIMIT $";
  for (auto at = upper(text).find(kLimit); at != std::string::npos;
       at = upper(text).find(kLimit, at + 1)) {
    std::size_t end = at + kLimit.size();
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    const std::string param = text.substr(at + 6, end - at - 6);
    const std::string replacement = "LIMIT NULLIF(greatest(" + param + ", -1), -1)";
    text.replace(at, end - at, replacement);
    at += replacement.size() - 1;
  }
}

}  // namespace

std::string pgStatementText(std::string_view sql) {
  std::string text = numberParameters(trimmed(sql));
  crossJoinsWithOn(text);
  indexHints(text);
  unaryPlusHints(text);
  negativeLimits(text);
  if (!startsWithWord(text, "INSERT")) return text;
  constexpr std::string_view kOrIgnore = "INSERT OR IGNORE ";
  if (upper(text.substr(0, kOrIgnore.size())) == kOrIgnore) {
    text.replace(0, kOrIgnore.size(), "INSERT ");
    text += " ON CONFLICT DO NOTHING";
  }
  const std::string up = upper(text);
  if (up.find("RETURNING") != std::string::npos) return text;
  const auto into = up.find("INTO ");
  if (into == std::string::npos) return text;
  std::size_t at = into + 5;
  std::size_t end = at;
  while (end < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
    ++end;
  }
  const std::string table = text.substr(at, end - at);
  if (std::find(std::begin(kTablesWithId), std::end(kTablesWithId), table) !=
      std::end(kTablesWithId)) {
    // xmax is 0 for a row this statement inserted, not for one an upsert updated.
    text += " RETURNING id, xmax = 0";
  }
  return text;
}

Error pgError(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) return storeError(firstLine(PQresultErrorMessage(result)), SQLITE_ERROR);
  std::string text = primary;
  const std::string_view code = state != nullptr ? state : "";
  if (!code.empty()) text += " (SQLSTATE " + std::string(code) + ")";
  return storeError(std::move(text), sqliteCodeFor(code));
}

Error pgConnectionError(const PGconn* conn) {
  return storeError(firstLine(conn != nullptr ? PQerrorMessage(conn) : nullptr), SQLITE_IOERR);
}

std::string pgText(const Arg& arg) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<V, double>) {
          if (v != v) return "NaN";
          if (v == std::numeric_limits<double>::infinity()) return "Infinity";
          if (v == -std::numeric_limits<double>::infinity()) return "-Infinity";
          char buf[32];
          const auto r = std::to_chars(buf, buf + sizeof buf, v);
          return std::string(buf, r.ptr);
        } else {
          return std::string(v);
        }
      },
      arg.value());
}

Oid pgType(const Arg& arg) {
  switch (arg.value().index()) {
    case 0:
      return kInt8Oid;
    case 1:
      return kFloat8Oid;
    default:
      return kTextOid;
  }
}

std::string_view PgRow::columnName(int col) const {
  const char* name = PQfname(result_, col);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

Cell PgRow::cell(int col) const {
  Cell c;
  if (PQgetisnull(result_, row_, col)) return c;
  const char* v = PQgetvalue(result_, row_, col);
  const std::string_view text(v, static_cast<std::size_t>(PQgetlength(result_, row_, col)));
  const char* end = text.data() + text.size();
  switch (PQftype(result_, col)) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
      if (std::from_chars(text.data(), end, c.integer).ptr == end) {
        c.kind = Cell::Kind::kInteger;
        return c;
      }
      break;
    case kBoolOid:
      c.kind = Cell::Kind::kInteger;
      c.integer = text == "t" ? 1 : 0;
      return c;
    case kFloat4Oid:
    case kFloat8Oid:
    case kNumericOid:
      if (std::from_chars(text.data(), end, c.real).ptr == end) {
        c.kind = Cell::Kind::kReal;
        return c;
      }
      break;
    case kByteaOid: {
      std::size_t n = 0;
      unsigned char* bytes =
          PQunescapeBytea(reinterpret_cast<const unsigned char*>(text.data()), &n);
      if (bytes != nullptr) {
        decoded_.assign(reinterpret_cast<const char*>(bytes), n);
        PQfreemem(bytes);
        c.kind = Cell::Kind::kText;
        c.text = decoded_;
        return c;
      }
      break;
    }
    default:
      break;
  }
  c.kind = Cell::Kind::kText;
  c.text = text;
  return c;
}

Result<std::unique_ptr<PgConnection>> PgConnection::open(const std::string& url,
                                                         Clock::time_point limit,
                                                         std::atomic<std::int64_t>& prepared) {
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(limit - Clock::now());
  // libpq counts whole seconds and takes values under 2 as 2.
  const std::string timeout = std::to_string(std::max<std::int64_t>(2, left.count()));
  // The URL comes last so that its own settings win.
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "vantrel", url.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    Error e = pgConnectionError(conn);
    PQfinish(conn);
    return fail(std::move(e));
  }
  std::unique_ptr<PgConnection> out(new PgConnection(conn, prepared));
  // The server's notices ("... already exists, skipping") are not errors; libpq would print
  // them. The audit trail's notice tells the change set a transaction numbered, so notices are
  // asked for whatever the server's default.
  PQsetNoticeReceiver(conn, &PgConnection::onNotice, out.get());
  PgResult set(PQexec(conn, "SET client_min_messages = notice"));
  if (!set || PQresultStatus(set.get()) != PGRES_COMMAND_OK) {
    return fail(set ? pgError(set.get()) : pgConnectionError(conn));
  }
  // A statement waits for another session's lock as long as a write waits for another
  // process's lock on SQLite, then fails as busy (SQLSTATE 55P03): without it a request would
  // wait for as long as the other session keeps its lock. (The trail's order lock waits for
  // the writer before it without that limit: pg_migrate.cpp.)
  // The audit trail's order is given up by this engine after a rollback (pg_migrate.cpp,
  // version 9), so its sessions may hold it at session level.
  const std::string lockTimeout =
      "SET lock_timeout = " + std::to_string(kBusyBudget.count()) + "; SET vantrel.pooled = '1'";
  PgResult locks(PQexec(conn, lockTimeout.c_str()));
  if (!locks || PQresultStatus(locks.get()) != PGRES_COMMAND_OK) {
    return fail(locks ? pgError(locks.get()) : pgConnectionError(conn));
  }
  return out;
}

void PgConnection::onNotice(void* self, const PGresult* notice) {
  const char* state = PQresultErrorField(notice, PG_DIAG_SQLSTATE);
  if (state == nullptr) return;
  // The trail's order taken by this session, and given up before a commit (pg_migrate.cpp).
  if (std::string_view(state) == "VL003" || std::string_view(state) == "VL004") {
    static_cast<PgConnection*>(self)->holdsOrder_ = std::string_view(state) == "VL003";
    return;
  }
  if (std::string_view(state) != "VL002") return;
  const char* text = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
  if (text == nullptr) return;
  std::int64_t n = 0;
  const std::string_view v(text);
  if (std::from_chars(v.data(), v.data() + v.size(), n).ptr == v.data() + v.size()) {
    static_cast<PgConnection*>(self)->changeSet_ = n;
  }
}

PgConnection::~PgConnection() {
  PQfinish(conn_);
}

Result<void> PgConnection::giveUpOrder(const Context& ctx, Clock::time_point limit) {
  if (!holdsOrder_ || inTransaction()) return {};
  auto r = command(ctx, "SELECT pg_advisory_unlock_all()", limit);
  if (!r) {
    broken_ = true;  // closed, and the session's locks with it
    return r;
  }
  holdsOrder_ = false;
  return {};
}

bool PgConnection::inTransaction() const {
  return PQtransactionStatus(conn_) != PQTRANS_IDLE;
}

void PgConnection::cancel() {
  if (PGcancel* cancel = PQgetCancel(conn_)) {
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  }
  broken_ = true;
}

Result<void> PgConnection::waitReadable(const Context& ctx, Clock::time_point limit) {
  const int sock = PQsocket(conn_);
  while (PQisBusy(conn_)) {
    const auto now = Clock::now();
    std::optional<Error> ended = ctx.err();
    if (!ended && now >= limit) ended = Error("sql: statement timed out", ErrorKind::kStore);
    if (ended) {
      // The server stops the statement; the connection is not used again.
      cancel();
      return fail(*ended);
    }
    // Short slices, so that a stop of the Context is seen soon.
    const auto slice = std::min<Clock::duration>(limit - now, std::chrono::milliseconds(50));
    pollfd p{sock, POLLIN, 0};
    ::poll(
        &p, 1,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count() + 1));
    if (!PQconsumeInput(conn_)) {
      broken_ = true;
      return fail(pgConnectionError(conn_));
    }
  }
  return {};
}

Result<PgResult> PgConnection::await(const Context& ctx, Clock::time_point limit) {
  PgResult last;
  std::optional<Error> err;
  for (;;) {
    if (auto w = waitReadable(ctx, limit); !w) return fail(w.error());
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) break;
    if (PQresultStatus(r) == PGRES_FATAL_ERROR && !err) err = pgError(r);
    last.reset(r);
  }
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  if (err) {
    // A connection lost during the statement reports the loss, not a server message.
    if (broken_ && PQstatus(conn_) != CONNECTION_OK) return fail(pgConnectionError(conn_));
    return fail(*err);
  }
  if (!last) {
    broken_ = true;
    return fail(pgConnectionError(conn_));
  }
  return last;
}

Result<const PgConnection::Prepared*> PgConnection::prepare(const Context& ctx,
                                                            std::string_view sql,
                                                            const std::vector<Oid>& types,
                                                            Clock::time_point limit) {
  if (auto it = statements_.find(std::string(sql)); it != statements_.end()) return &it->second;
  const std::string text = pgStatementText(sql);
  Prepared p{"v" + std::to_string(statements_.size() + 1), static_cast<int>(types.size())};
  if (!PQsendPrepare(conn_, p.name.c_str(), text.c_str(), static_cast<int>(types.size()),
                     types.empty() ? nullptr : types.data())) {
    broken_ = true;
    return fail(pgConnectionError(conn_));
  }
  auto done = await(ctx, limit);
  if (!done) return fail(done.error());
  preparedCount_.fetch_add(1, std::memory_order_relaxed);
  auto [it, inserted] = statements_.emplace(std::string(sql), std::move(p));
  (void)inserted;
  return &it->second;
}

Result<PgResult> PgConnection::execute(const Context& ctx, const Prepared& stmt,
                                       const std::vector<std::string>& values,
                                       const std::vector<bool>& nulls, Clock::time_point limit) {
  std::vector<const char*> params(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    params[i] = nulls.empty() || !nulls[i] ? values[i].c_str() : nullptr;
  }
  if (!PQsendQueryPrepared(conn_, stmt.name.c_str(), static_cast<int>(params.size()),
                           params.empty() ? nullptr : params.data(), nullptr, nullptr, 0)) {
    broken_ = true;
    return fail(pgConnectionError(conn_));
  }
  return await(ctx, limit);
}

namespace {

// The arguments as PostgreSQL's texts, with the types they are sent as.
struct PgValues {
  std::vector<std::string> texts;
  std::vector<Oid> types;
};

PgValues pgValues(std::span<const Arg> args) {
  PgValues v;
  v.texts.reserve(args.size());
  v.types.reserve(args.size());
  for (const Arg& a : args) {
    v.texts.push_back(pgText(a));
    v.types.push_back(pgType(a));
  }
  return v;
}

}  // namespace

Result<PgResult> PgConnection::run(const Context& ctx, std::string_view sql, Args args,
                                   Clock::time_point limit) {
  const PgValues v = pgValues(std::span<const Arg>(args.begin(), args.size()));
  return run(ctx, sql, v.texts, v.types, limit);
}

Result<const PgConnection::Prepared*> PgConnection::prepareFor(
    const Context& ctx, std::string_view sql, const std::vector<std::string>& values,
    const std::vector<Oid>& types, Clock::time_point limit) {
  auto stmt = prepare(ctx, sql, types, limit);
  if (!stmt) return fail(stmt.error());
  if ((*stmt)->params != static_cast<int>(values.size())) {
    return fail("sql: expected " + std::to_string((*stmt)->params) + " arguments, got " +
                std::to_string(values.size()));
  }
  return *stmt;
}

Result<PgResult> PgConnection::run(const Context& ctx, std::string_view sql,
                                   const std::vector<std::string>& values,
                                   const std::vector<Oid>& types, Clock::time_point limit) {
  auto stmt = prepareFor(ctx, sql, values, types, limit);
  if (!stmt) return fail(stmt.error());
  return execute(ctx, **stmt, values, {}, limit);
}

Result<void> PgConnection::command(const Context& ctx, const char* sql, Clock::time_point limit) {
  if (!PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0)) {
    broken_ = true;
    return fail(pgConnectionError(conn_));
  }
  auto r = await(ctx, limit);
  if (!r) return fail(r.error());
  return {};
}

Result<void> PgConnection::stream(const Context& ctx, std::string_view sql, Args args,
                                  Clock::time_point limit, const RowResultFn& fn) {
  const PgValues v = pgValues(std::span<const Arg>(args.begin(), args.size()));
  const std::vector<std::string>& values = v.texts;
  auto stmt = prepareFor(ctx, sql, values, v.types, limit);
  if (!stmt) return fail(stmt.error());
  std::vector<const char*> params(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) params[i] = values[i].c_str();
  if (!PQsendQueryPrepared(conn_, (*stmt)->name.c_str(), static_cast<int>(params.size()),
                           params.empty() ? nullptr : params.data(), nullptr, nullptr, 0) ||
      !PQsetSingleRowMode(conn_)) {
    broken_ = true;
    return fail(pgConnectionError(conn_));
  }
  std::optional<Error> err;
  bool stopped = false;  // `fn` failed: the rest is cancelled and thrown away
  for (;;) {
    if (auto w = waitReadable(ctx, limit); !w) return fail(err ? *err : w.error());
    PgResult r(PQgetResult(conn_));
    if (!r) break;
    switch (PQresultStatus(r.get())) {
      case PGRES_SINGLE_TUPLE:
        if (stopped) break;
        if (auto out = fn(r.get()); !out) {
          err = out.error();
          stopped = true;
          cancel();
        }
        break;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        break;
      default:
        if (!err) err = pgError(r.get());
        break;
    }
  }
  if (PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    if (!stopped) return fail(pgConnectionError(conn_));
  }
  if (err) return fail(*err);
  return {};
}

Result<void> PgConnection::pipeline(const Context& ctx, std::span<BatchQuery* const> reads,
                                    Clock::time_point limit) {
  // Prepared outside the pipeline: a statement new to this connection costs one round trip,
  // once.
  std::vector<PgValues> values;
  std::vector<const Prepared*> stmts;
  values.reserve(reads.size());
  stmts.reserve(reads.size());
  for (BatchQuery* q : reads) {
    q->outcome = {};
    values.push_back(pgValues(q->args));
    auto stmt = prepareFor(ctx, q->sql, values.back().texts, values.back().types, limit);
    if (!stmt) {
      q->outcome = fail(stmt.error());
      return q->outcome;
    }
    stmts.push_back(*stmt);
  }
  if (!PQenterPipelineMode(conn_)) {
    broken_ = true;
    return fail(pgConnectionError(conn_));
  }
  std::vector<const char*> params;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    params.clear();
    for (const std::string& t : values[i].texts) params.push_back(t.c_str());
    if (!PQsendQueryPrepared(conn_, stmts[i]->name.c_str(), static_cast<int>(params.size()),
                             params.empty() ? nullptr : params.data(), nullptr, nullptr, 0)) {
      broken_ = true;
      return fail(pgConnectionError(conn_));
    }
  }
  if (!PQpipelineSync(conn_) || PQflush(conn_) != 0) {
    broken_ = true;
    return fail(pgConnectionError(conn_));
  }
  // Each read's results end with a null one; the sync's result comes last. After a failure the
  // server skips the rest (PGRES_PIPELINE_ABORTED), which are taken in all the same.
  std::optional<Error> err;
  for (std::size_t i = 0; i <= reads.size();) {
    if (auto w = waitReadable(ctx, limit); !w) return fail(err ? *err : w.error());
    PgResult r(PQgetResult(conn_));
    if (!r) {
      if (PQstatus(conn_) != CONNECTION_OK) break;
      ++i;
      continue;
    }
    const ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_PIPELINE_SYNC) break;
    if (err || i == reads.size()) continue;
    BatchQuery& q = *reads[i];
    // A session on which libpq's single-row mode was asked for before may answer row by row
    // here as well.
    if (status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE || status == PGRES_COMMAND_OK) {
      PgRow row(r.get());
      const int rows = PQntuples(r.get());
      for (int k = 0; k < rows && q.outcome; ++k) {
        row.at(k);
        q.outcome = q.fn(Row(row));
      }
    } else {
      q.outcome = fail(pgError(r.get()));
    }
    if (!q.outcome) err = q.outcome.error();
  }
  if (PQstatus(conn_) != CONNECTION_OK || !PQexitPipelineMode(conn_)) {
    broken_ = true;
    Error lost = pgConnectionError(conn_);
    for (BatchQuery* q : reads) {
      if (!err && q->outcome) {
        q->outcome = fail(lost);
        break;
      }
    }
    return fail(err ? *err : lost);
  }
  if (err) return fail(*err);
  return {};
}

Result<void> PgConnection::setActor(const Context& ctx, const std::string& actor,
                                    Clock::time_point limit) {
  if (actor == actor_) return {};
  auto r = run(ctx, "SELECT set_config('vantrel.actor', ?, false)", {actor}, limit);
  if (!r) return fail(r.error());
  actor_ = actor;
  return {};
}

}  // namespace vantrel::store
