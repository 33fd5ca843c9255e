#pragma once
// What the store handle (Db) runs on: one database engine behind the facade's operations. The
// SQLite engine (sqlite_engine.*) is the embedded default; the PostgreSQL engine (pg_engine.*)
// serves several instances on one shared database.

#include <cstdint>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "store/db.hpp"

namespace vantrel::store {

class Engine {
 public:
  virtual ~Engine() = default;

  virtual EngineKind kind() const = 0;
  // Each one is the Db operation of the same name (see store/db.hpp).
  virtual Result<ExecResult> exec(const Context& ctx, std::string_view sql, Args args) = 0;
  // Engines without it answer an error.
  virtual Result<ExecResult> execRow(const Context&, std::string_view, Args, const RowFn&) {
    return fail("sql: a statement's returned row is not supported by this engine");
  }
  virtual Result<void> transact(const Context& ctx, const TxnFn& fn, TxnOptions options) = 0;
  virtual Result<void> queryRow(const Context& ctx, std::string_view sql, Args args,
                                const RowFn& fn) = 0;
  virtual Result<void> query(const Context& ctx, std::string_view sql, Args args,
                             const RowFn& fn) = 0;
  // Only the PostgreSQL engine runs it; the others answer an error.
  virtual Result<void> queryEach(const Context&, std::span<BatchQuery* const>) {
    return fail("sql: a batch of reads is not supported by this engine");
  }
  virtual Result<std::uint64_t> dataVersion(const Context& ctx) = 0;
  virtual Result<void> ping(const Context& ctx) = 0;
  virtual void close() = 0;
  virtual Db::Stats stats() const = 0;
};

}  // namespace vantrel::store
