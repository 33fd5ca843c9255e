#pragma once
// The answer cache's lookups as metrics: hits (a document current for the data version) and
// misses.

#include <memory>
#include <string>

#include "core/metrics.hpp"

namespace vantrel::handler {

struct AnswerCacheCounters {
  metrics::Counter& hits;
  metrics::Counter& misses;
};

// The two counters, registered on first use.
inline AnswerCacheCounters& answerCacheCounters() {
  static const char* const kName = "vantrel_answer_cache_lookups_total";
  static const char* const kHelp = "Lookups in the report and alert answer cache, by result.";
  static AnswerCacheCounters counters{
      metrics::Registry::global().counter(kName, kHelp, {{"result", "hit"}}),
      metrics::Registry::global().counter(kName, kHelp, {{"result", "miss"}})};
  return counters;
}

// Counts the lookup that found `doc` (a miss when null) and hands it back.
inline std::shared_ptr<const std::string> countedLookup(std::shared_ptr<const std::string> doc) {
  AnswerCacheCounters& c = answerCacheCounters();
  (doc ? c.hits : c.misses).add();
  return doc;
}

}  // namespace vantrel::handler
