// The store handle: a facade over the engine it was opened with (store/engine.hpp).
#include "store/db.hpp"

#include <utility>

#include "store/engine.hpp"
#include "store/pg_engine.hpp"
#include "store/sqlite_engine.hpp"

namespace vantrel::store {

// Runs neither openFirst nor a ping, as Connect does, so a path that cannot be opened shows up
// only in the first operation.
Result<std::unique_ptr<Db>> Db::Open(std::string path) {
  auto engine = SqliteEngine::Make(std::move(path));
  if (!engine) return fail(engine.error());
  return std::make_unique<Db>(std::move(*engine));
}

Db::Db(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

Db::~Db() {
  close();
}

// A write under a Context that keeps its reading of the data version makes that reading old.
Result<ExecResult> Db::exec(const Context& ctx, std::string_view sql, Args args) {
  auto r = engine_->exec(ctx, sql, args);
  // Done on failure as well, so an error never leaves an older reading in place; the cost is at
  // most one more reading.
  ctx.forgetDataVersion();
  return r;
}

Result<void> Db::transact(const Context& ctx, const TxnFn& fn, TxnOptions options) {
  auto r = engine_->transact(ctx, fn, options);
  ctx.forgetDataVersion();
  return r;
}

Result<ExecResult> Db::execRow(const Context& ctx, std::string_view sql, Args args,
                               const RowFn& fn) {
  auto r = engine_->execRow(ctx, sql, args, fn);
  // Needed even when `r` is an error: on PostgreSQL an error of `fn` comes back with the write
  // already committed.
  ctx.forgetDataVersion();
  return r;
}

// The reads do not call forgetDataVersion, so a reading kept in `ctx` lasts across them.
Result<void> Db::queryRow(const Context& ctx, std::string_view sql, Args args, const RowFn& fn) {
  return engine_->queryRow(ctx, sql, args, fn);
}

Result<void> Db::queryEach(const Context& ctx, std::span<BatchQuery* const> reads) {
  return engine_->queryEach(ctx, reads);
}

Result<void> Db::query(const Context& ctx, std::string_view sql, Args args, const RowFn& fn) {
  return engine_->query(ctx, sql, args, fn);
}

Result<void> Db::ping(const Context& ctx) {
  return engine_->ping(ctx);
}

// With a Context that keeps its reading, a first call that gets 7 from the engine notes it, a
// second answers 7 without asking, and after an exec the next asks the engine again.
Result<std::uint64_t> Db::dataVersion(const Context& ctx) {
  if (auto kept = ctx.keptDataVersion()) return *kept;
  auto v = engine_->dataVersion(ctx);
  // A failed reading is not noted, so the next call tries again.
  if (v) ctx.noteDataVersion(*v);
  return v;
}

void Db::close() {
  engine_->close();
}

Db::Stats Db::stats() const {
  return engine_->stats();
}

EngineKind Db::engine() const {
  return engine_->kind();
}

Result<std::unique_ptr<Db>> Connect(const Context&, const std::string& path) {
  auto engine = SqliteEngine::Make(path);
  if (!engine) return fail(wrap("open sqlite: ", engine.error()));
  // Its failures already name the setting that failed.
  if (auto r = (*engine)->openFirst(); !r) return fail(r.error());
  auto db = std::make_unique<Db>(std::move(*engine));
  // The caller's context never ends; start-up is not cancelled.
  if (auto r = db->ping(Context{}); !r) return fail(wrap("ping sqlite: ", r.error()));
  return db;
}

Result<std::unique_ptr<Db>> ConnectPostgres(const Context& ctx, const PgSettings& settings) {
  // libpq takes C strings, so a NUL would silently cut off the rest of the URL.
  if (settings.url.find('\0') != std::string::npos) {
    return fail("open postgres: database URL contains a NUL byte");
  }
  if (settings.poolSize == 0) return fail("open postgres: the pool size must be at least 1");
  auto db = std::make_unique<Db>(std::make_unique<PgEngine>(settings.url, settings.poolSize));
  // Unlike in Connect, the caller's `ctx` governs this ping; on failure `db` closes the engine as
  // it goes out of scope.
  if (auto r = db->ping(ctx); !r) return fail(wrap("ping postgres: ", r.error()));
  return db;
}

}  // namespace vantrel::store
