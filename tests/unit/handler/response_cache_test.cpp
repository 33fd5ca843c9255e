#include "handler/response_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

// g++ 12 at -O3 warns falsely (-Wrestrict, GCC bug 105329) on "literal" + std::string.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace vantrel::handler {
namespace {

TEST(ResponseCache, ServesADocumentOnlyAtTheVersionItWasMadeAt) {
  ResponseCache cache;
  EXPECT_EQ(cache.find("k", 1), nullptr);
  cache.put("k", 1, "one");
  ASSERT_NE(cache.find("k", 1), nullptr);
  EXPECT_EQ(*cache.find("k", 1), "one");
  EXPECT_EQ(cache.find("k", 2), nullptr) << "a newer version must not see the older document";
  EXPECT_EQ(cache.find("other", 1), nullptr);

  cache.put("k", 3, "three");
  EXPECT_EQ(cache.find("k", 1), nullptr);
  EXPECT_EQ(*cache.find("k", 3), "three");
  // A request that started earlier and finishes later does not put back its older document.
  cache.put("k", 2, "two");
  EXPECT_EQ(*cache.find("k", 3), "three");
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ResponseCache, KeysDifferingOnlyInEmbeddedBytesAreDistinct) {
  ResponseCache cache;
  const std::string a("a\0b", 3);
  const std::string b("a\0c", 3);
  cache.put(a, 1, "A");
  cache.put(b, 1, "B");
  EXPECT_EQ(*cache.find(a, 1), "A");
  EXPECT_EQ(*cache.find(b, 1), "B");
  EXPECT_EQ(cache.find("a", 1), nullptr);
}

TEST(ResponseCache, StaysWithinItsLimits) {
  ResponseCache cache(
      ResponseCache::Limits{.maxEntries = 64, .maxDocumentBytes = 100, .maxTotalBytes = 16 * 400});
  cache.put("big", 1, std::string(101, 'x'));
  EXPECT_EQ(cache.find("big", 1), nullptr) << "a document over the size limit is not kept";

  for (int i = 0; i < 10'000; ++i) cache.put("key" + std::to_string(i), 1, std::string(90, 'x'));
  EXPECT_LE(cache.size(), 64u + 16u);
  EXPECT_LE(cache.bytes(), 16u * 400u);
  // The latest entry is always there.
  ASSERT_NE(cache.find("key9999", 1), nullptr);
}

TEST(ResponseCache, ConcurrentUseKeepsEachKeysNewestDocument) {
  ResponseCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, t] {
      for (std::uint64_t v = 1; v <= 2000; ++v) {
        const std::string key = "k" + std::to_string(v % 7);
        cache.put(key, v, std::to_string(v));
        if (auto doc = cache.find(key, v)) {
          // Whatever is found at version v was made at v.
          if (*doc != std::to_string(v)) ADD_FAILURE() << "thread " << t << " found " << *doc;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int k = 0; k < 7; ++k) {
    // The newest version written for key k is the largest v <= 2000 with v % 7 == k.
    std::uint64_t newest = 2000;
    while (newest % 7 != static_cast<std::uint64_t>(k)) --newest;
    const auto doc = cache.find("k" + std::to_string(k), newest);
    ASSERT_NE(doc, nullptr) << k;
    EXPECT_EQ(*doc, std::to_string(newest));
  }
}

}  // namespace
}  // namespace vantrel::handler
