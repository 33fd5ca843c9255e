#pragma once
// Opens the connections of one handle, readers and writer alike, and counts that work.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "store/audit_trail.hpp"
#include "store/checkpointer.hpp"
#include "store/connection.hpp"
#include "store/lock_repo.hpp"

namespace vantrel::store {

struct ConnectionFactory {
  explicit ConnectionFactory(std::string p) : path(std::move(p)) {}

  Result<std::unique_ptr<Connection>> open() {
    auto conn = Connection::open(path, prepared);
    if (conn) opened.fetch_add(1, std::memory_order_relaxed);
    return conn;
  }

  // The writer's connection: every change made on it is recorded in the audit trail and
  // checked against the period locks, and the checkpointer, when set, copies its log.
  Result<std::unique_ptr<Connection>> openWriter() {
    auto conn = open();
    if (!conn) return conn;
    if (auto r = installAuditTrail(**conn); !r) return fail(r.error());
    if (auto r = installLockRules(**conn); !r) return fail(r.error());
    if (checkpointer != nullptr) checkpointer->watch((*conn)->handle());
    return conn;
  }

  const std::string path;
  Checkpointer* checkpointer = nullptr;   // outlives the writer's connections
  std::atomic<std::int64_t> opened{0};    // connections opened successfully
  std::atomic<std::int64_t> prepared{0};  // statements prepared on any of them
};

}  // namespace vantrel::store
