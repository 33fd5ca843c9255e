// The parts of a batch import that do not depend on the table: row errors and their merge,
// the code maps, the split between a row's failure and the batch's.
#include "store/batch.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

#include "store/transaction.hpp"

namespace vantrel::store::batch {

RowErrors::RowErrors(std::vector<RowError> pre) : errors_(std::move(pre)) {
  std::stable_sort(errors_.begin(), errors_.end(),
                   [](const RowError& a, const RowError& b) { return a.row < b.row; });
  preRows_.reserve(errors_.size());
  for (const RowError& e : errors_) {
    if (preRows_.empty() || preRows_.back() != e.row) preRows_.push_back(e.row);
  }
}

bool RowErrors::rejectedBefore(std::int64_t row) const {
  return !preRows_.empty() && std::binary_search(preRows_.begin(), preRows_.end(), row);
}

void RowErrors::add(std::int64_t row, std::string error) {
  errors_.push_back(RowError{row, std::move(error)});
}

void RowErrors::finish(BatchResult& out) {
  // The caller's errors come first and are sorted; the store's are added in row order, but a
  // row's own number may run against the span's order.
  std::stable_sort(errors_.begin(), errors_.end(),
                   [](const RowError& a, const RowError& b) { return a.row < b.row; });
  std::int64_t rejected = 0;
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    if (i == 0 || errors_[i].row != errors_[i - 1].row) ++rejected;
  }
  out.rejected = rejected;
  if (errors_.size() > kMaxRowErrors) errors_.resize(kMaxRowErrors);
  out.errors = std::move(errors_);
  errors_.clear();
  if (out.rejected != 0) out.inserted = out.updated = out.unchanged = out.deleted = 0;
}

Result<CodeIds> loadCodes(Transaction& txn, std::string_view sql) {
  CodeIds ids;
  std::string code;
  auto r = txn.query(sql, {}, [&](const Row& row) -> Result<void> {
    std::int64_t id = 0;
    if (auto s = row.scanAll(code, id); !s) return s;
    ids.emplace(code, id);
    return {};
  });
  if (!r) return fail(r.error());
  return ids;
}

bool rowLevel(const Error& e) {
  if (e.kind != ErrorKind::kStore) return false;
  switch (e.storeCode & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
      return true;
    default:
      return false;
  }
}

std::size_t hashKey(std::initializer_list<std::int64_t> parts) {
  // splitmix64's finaliser over a running combination: cheap, and every bit of every part
  // reaches every bit of the hash.
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (std::int64_t p : parts) {
    std::uint64_t x = h ^ static_cast<std::uint64_t>(p);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    h = x ^ (x >> 31);
  }
  return static_cast<std::size_t>(h);
}

std::size_t nextChunk(std::size_t remaining) {
  if (remaining >= kChunkRows) return kChunkRows;
  std::size_t n = 1;
  while (n * 2 <= remaining) n *= 2;
  return remaining == 0 ? 0 : n;
}

std::string valuesList(std::size_t rows, std::size_t columns, std::size_t shared) {
  std::string out;
  out.reserve(rows * (columns + shared) * 7);
  std::size_t next = 2;
  for (std::size_t r = 0; r < rows; ++r) {
    out += r == 0 ? "(" : ",(";
    for (std::size_t c = 0; c < columns; ++c) {
      if (c != 0) out += ',';
      out += '?';
      out += std::to_string(next++);
    }
    for (std::size_t s = 0; s < shared; ++s) out += columns + s == 0 ? "?1" : ",?1";
    out += ')';
  }
  return out;
}

Result<std::int64_t> runChunked(Transaction& txn, std::size_t count, const SqlFor& sqlFor,
                                std::string_view shared, std::size_t columns,
                                const BindRow& bindRow, const RowFailed& rowFailed,
                                const RowsChanged& changed) {
  std::int64_t total = 0;
  std::unordered_map<std::size_t, std::string> texts;  // by rows: made once per batch
  // Runs rows [from, from + n) as one statement; a row-level failure is returned as it is.
  auto runRows = [&](std::size_t from, std::size_t n) -> Result<std::int64_t> {
    auto text = texts.find(n);
    if (text == texts.end()) text = texts.emplace(n, sqlFor(n)).first;
    auto stmt = txn.prepare(text->second);
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, shared); !b) return fail(b.error());
    for (std::size_t i = 0; i < n; ++i) {
      const int first = static_cast<int>(2 + i * columns);
      if (auto b = bindRow(*stmt, first, from + i); !b) return fail(b.error());
    }
    auto done = stmt->run();
    if (!done) return fail(done.error());
    if (done->rowsAffected != 0) changed(from, n, done->lastInsertId);
    return done->rowsAffected;
  };
  for (std::size_t from = 0; from < count;) {
    const std::size_t n = nextChunk(count - from);
    auto done = runRows(from, n);
    if (done) {
      total += *done;
    } else if (!rowLevel(done.error())) {
      return fail(done.error());
    } else {
      // The failing statement undid itself; its rows run one by one to find the bad ones.
      for (std::size_t i = from; i < from + n; ++i) {
        auto one = runRows(i, 1);
        if (one) {
          total += *one;
        } else if (rowLevel(one.error())) {
          rowFailed(i, one.error());
        } else {
          return fail(one.error());
        }
      }
    }
    from += n;
  }
  return total;
}

std::int64_t pageCacheFor(std::size_t rows) {
  // About 160 bytes of pages a row: the line, its two index entries, the room pages keep free.
  constexpr std::size_t kBytesPerRow = 160;
  constexpr std::size_t kUsualKiB = 2000, kMostKiB = 64 * 1024;
  const std::size_t kib = std::min(rows, kMostKiB * 1024 / kBytesPerRow) * kBytesPerRow / 1024;
  return kib <= kUsualKiB ? 0 : static_cast<std::int64_t>(kib);
}

Result<std::string> storedNow(Transaction& txn) {
  std::string now;
  auto r = txn.query("SELECT strftime('%Y-%m-%dT%H:%M:%SZ','now')", {},
                     [&](const Row& row) { return row.scan(0, now); });
  if (!r) return fail(r.error());
  return now;
}

}  // namespace vantrel::store::batch
