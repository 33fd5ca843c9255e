/*
 * Hashes a key to one of the shards and does the lookup or store under that shard's mutex alone,
 * so requests for keys in different shards do not wait for each other. A caller passes the data
 * version to find() and again to put(), and the two meet only in the version stored with the
 * entry.
 */
#include "handler/response_cache.hpp"

#include "handler/answer_cache_metrics.hpp"

namespace vantrel::handler {

ResponseCache::ResponseCache(Limits limits) : limits_(limits) {}

ResponseCache::Shard& ResponseCache::shardFor(std::string_view key) const {
  return shards_[KeyHash{}(key) % kShards];
}

std::shared_ptr<const std::string> ResponseCache::find(std::string_view key,
                                                       std::uint64_t version) const {
  Shard& shard = shardFor(key);
  std::lock_guard lock(shard.mu);
  const auto it = shard.entries.find(key);
  // A stale entry is answered like a missing one but stays in place until put() replaces it or
  // empties its shard.
  if (it == shard.entries.end() || it->second.version != version) return countedLookup(nullptr);
  return countedLookup(it->second.document);
}

void ResponseCache::put(std::string_view key, std::uint64_t version, std::string document) {
  if (document.size() > limits_.maxDocumentBytes) return;
  auto doc = std::make_shared<const std::string>(std::move(document));
  const std::size_t size = doc->size() + key.size();
  Shard& shard = shardFor(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.entries.find(key);
  if (it != shard.entries.end()) {
    // A slower request must not replace a newer document with an older one.
    if (it->second.version > version) return;
    // Must mirror the size added on insert and run before the erase, which ends the entry it
    // reads.
    shard.bytes -= it->second.document->size() + key.size();
    shard.entries.erase(it);
  }
  // With the default 4096 entries a shard's share is 256, and the extra 1 lets it reach 257 before
  // it is emptied; it also lets a limit below 16, whose share is 0, still hold one entry.
  if (shard.entries.size() + 1 > limits_.maxEntries / kShards + 1 ||
      shard.bytes + size > limits_.maxTotalBytes / kShards) {
    shard.entries.clear();
    shard.bytes = 0;
  }
  shard.entries.emplace(std::string(key), Entry{version, std::move(doc)});
  shard.bytes += size;
}

// Shards are locked one after another, so the sum may mix moments while other threads store.
std::size_t ResponseCache::size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.entries.size();
  }
  return n;
}

std::size_t ResponseCache::bytes() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.bytes;
  }
  return n;
}

}  // namespace vantrel::handler
