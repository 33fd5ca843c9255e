#pragma once
// The SQLite engine: the reader pool and the group-commit writer on one database file, and the
// data version read from SQLite itself.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "store/checkpointer.hpp"
#include "store/connection_factory.hpp"
#include "store/engine.hpp"
#include "store/group_writer.hpp"
#include "store/reader_pool.hpp"

namespace vantrel::store {

class StatementRun;

class SqliteEngine final : public Engine {
 public:
  // Checks and normalises `path` (see Db::Open); opens no file yet.
  [[nodiscard]] static Result<std::unique_ptr<SqliteEngine>> Make(std::string path);
  explicit SqliteEngine(std::string path);

  // Opens the first reader, so that a file that cannot be opened or set up fails now.
  Result<void> openFirst() { return readers_.openFirst(); }

  EngineKind kind() const override { return EngineKind::kSqlite; }
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, Args args) override;
  Result<ExecResult> execRow(const Context& ctx, std::string_view sql, Args args,
                             const RowFn& fn) override;
  Result<void> transact(const Context& ctx, const TxnFn& fn, TxnOptions options) override;
  Result<void> queryRow(const Context& ctx, std::string_view sql, Args args,
                        const RowFn& fn) override;
  Result<void> query(const Context& ctx, std::string_view sql, Args args, const RowFn& fn) override;
  Result<std::uint64_t> dataVersion(const Context& ctx) override;
  Result<void> ping(const Context& ctx) override;
  void close() override;
  Db::Stats stats() const override;

 private:
  template <class Body>
  Result<void> read(const Context& ctx, std::string_view sql, Args args, Body&& body);

  ConnectionFactory factory_;
  Checkpointer checkpointer_;  // outlives the writer, whose commits call it
  ReaderPool readers_;
  GroupWriter writer_;
  std::atomic<bool> closed_{false};  // checked first by every operation; the parts keep their own
  std::atomic<std::uint64_t> dataGeneration_{0};  // see dataVersion
};

}  // namespace vantrel::store
