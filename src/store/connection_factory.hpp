#pragma once
// Opens the connections of one handle, readers and writer alike, and counts that work.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "store/connection.hpp"

namespace vantrel::store {

struct ConnectionFactory {
  explicit ConnectionFactory(std::string p) : path(std::move(p)) {}

  Result<std::unique_ptr<Connection>> open() {
    auto conn = Connection::open(path, prepared);
    if (conn) opened.fetch_add(1, std::memory_order_relaxed);
    return conn;
  }

  const std::string path;
  std::atomic<std::int64_t> opened{0};    // connections opened successfully
  std::atomic<std::int64_t> prepared{0};  // statements prepared on any of them
};

}  // namespace vantrel::store
