/*
 * Holds the parts of the record endpoints that do not depend on the record type. An export calls
 * beginCsv before its writer appends to the body. An import asks batchFormat how to decode the
 * body and, once the store is done, hands the result to answerBatch, which builds one JSON
 * document for either success or refusal.
 */
#include "handler/record_endpoints.hpp"

#include "core/text.hpp"
#include "json/writer.hpp"

namespace vantrel::handler::detail {

void beginCsv(http::Response& w) {
  w.status = 200;
  w.setHeader("Content-Type", "text/csv; charset=utf-8");
  w.body.clear();
  w.body.reserve(64 * 1024);
}

BatchFormat batchFormat(const http::Request& r) {
  std::string_view type = r.header("Content-Type");
  // Drops parameters: "Text/CSV ; charset=utf-8" becomes "Text/CSV " and matches after trimming.
  // Without a ';' the whole value stays.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return equalsIgnoreCaseAscii(type, "text/csv") ? BatchFormat::kCsv : BatchFormat::kJson;
}

void answerBatch(http::Response& w, const store::BatchResult& result, bool dryRun,
                 std::int64_t changeSet) {
  std::string doc;
  json::Writer jw(doc);
  jw.beginObject();
  if (result.rejected > 0 || !result.errors.empty()) {
    // Takes the larger count, so one listed error with `rejected` at 0 still reads "1 row
    // rejected".
    const std::int64_t rejected =
        std::max<std::int64_t>(result.rejected, static_cast<std::int64_t>(result.errors.size()));
    // A locked month refuses the batch as it refuses a single change, naming the rows.
    const auto locked =
        std::find_if(result.errors.begin(), result.errors.end(),
                     [](const store::RowError& e) { return store::isLockRefusal(e.error); });
    jw.plainKey("error");
    // One locked row decides the headline and the 409, even when other rows failed for other
    // reasons. The search covers all errors, also those beyond the part shown below.
    if (locked != result.errors.end()) {
      jw.stringValue(locked->error);
    } else {
      jw.stringValue(std::to_string(rejected) +
                     (rejected == 1 ? " row rejected" : " rows rejected"));
    }
    jw.plainKey("rows");
    jw.beginArray();
    // Caps the list only; the count in the headline is not cut.
    const std::size_t shown = std::min(result.errors.size(), store::kMaxRowErrors);
    for (std::size_t i = 0; i < shown; ++i) {
      jw.beginObject();
      jw.plainKey("row");
      jw.intValue(result.errors[i].row);
      jw.plainKey("error");
      jw.stringValue(result.errors[i].error);
      jw.endObject();
    }
    jw.endArray();
    jw.endObject();
    sendDocument(w, locked != result.errors.end() ? 409 : 422, std::move(doc));
    return;
  }
  const std::pair<const char*, std::int64_t> counts[] = {
      {"rows", result.rows},           {"inserted", result.inserted}, {"updated", result.updated},
      {"unchanged", result.unchanged}, {"deleted", result.deleted},
  };
  for (const auto& [key, n] : counts) {
    jw.plainKey(key);
    jw.intValue(n);
  }
  jw.plainKey("dry_run");
  jw.boolValue(dryRun);
  jw.plainKey("change_set");
  // A change set of 0 means nothing was stored and is sent as null.
  if (changeSet != 0) {
    jw.intValue(changeSet);
  } else {
    jw.nullValue();
  }
  jw.endObject();
  sendDocument(w, 200, std::move(doc));
}

}  // namespace vantrel::handler::detail
