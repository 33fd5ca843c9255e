#pragma once
// ResponseCache: the bodies of read-only JSON answers, kept per request key and tagged with
// the store's data version at the time they were made. An entry is served only while the
// version is the same, so a document is never older than the data it was made from.
//
// Memory is bounded: a document over the size limit is not kept, and a shard that outgrows its
// share of the entry or byte limit is emptied before the new entry goes in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel::handler {

class ResponseCache {
 public:
  struct Limits {
    std::size_t maxEntries = 4096;
    std::size_t maxDocumentBytes = 512 * 1024;
    std::size_t maxTotalBytes = 16 * 1024 * 1024;
  };

  ResponseCache() : ResponseCache(Limits{}) {}
  explicit ResponseCache(Limits limits);
  ResponseCache(const ResponseCache&) = delete;
  ResponseCache& operator=(const ResponseCache&) = delete;

  // The document kept for `key` when it was made at `version`; null otherwise.
  std::shared_ptr<const std::string> find(std::string_view key, std::uint64_t version) const;

  // Keeps `document` for `key`, made at `version`, in place of any older one.
  void put(std::string_view key, std::uint64_t version, std::string document);

  // Entries and document bytes held, for tests.
  std::size_t size() const;
  std::size_t bytes() const;

 private:
  struct Entry {
    std::uint64_t version = 0;
    std::shared_ptr<const std::string> document;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Lookups from many threads take one of several locks, chosen by the key.
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries;
    std::size_t bytes = 0;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shardFor(std::string_view key) const;

  const Limits limits_;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace vantrel::handler
