#pragma once
// What the budget and actuals endpoints share for reading records back and importing
// batches: a list page or a CSV export, one record by id, and a batch import with its answer.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/blocking.hpp"
#include "csv/writer.hpp"
#include "handler/batch_decoder.hpp"
#include "handler/helpers.hpp"
#include "handler/list_query.hpp"
#include "handler/locks_handler.hpp"
#include "handler/record_csv.hpp"
#include "http/request.hpp"
#include "store/batch.hpp"

namespace vantrel::handler {

// A store read of the records a filter selects, each handed over with its codes.
template <class Rec>
using EachCodedFn = std::function<Result<void>(
    const store::ListFilter&,
    const std::function<Result<void>(const Rec&, std::string_view, std::string_view)>&)>;

namespace detail {

// Starts a CSV answer written straight into w.body.
void beginCsv(http::Response& w);

// The batch's format: CSV when the Content-Type is text/csv, else JSON.
BatchFormat batchFormat(const http::Request& r);

// Answers a finished import: 200 with the counts and the change set it made (null when it
// stored nothing), or 422 with the row errors (409 when a locked month refused rows).
void answerBatch(http::Response& w, const store::BatchResult& result, bool dryRun,
                 std::int64_t changeSet);

// Bodies from this size on are read inside a blocking region, so the loop's other connections
// move to another thread while the rows are parsed.
inline constexpr std::size_t kLargeBatchBody = 64 * 1024;

template <class Rec>
void exportCsv(http::Response& w, store::ListFilter filter, const EachCodedFn<Rec>& each) {
  // The export is not paged: the whole selection, streamed.
  filter.limit = 0;
  filter.after = 0;
  beginCsv(w);
  csv::Writer cw(w.body);
  writeCsvHeader(cw, static_cast<const Rec*>(nullptr));
  bool gone = false;
  auto read =
      each(filter, [&](const Rec& rec, std::string_view dept, std::string_view gl) -> Result<void> {
        writeCsvRow(cw, rec, dept, gl);
        if (!cw.ok()) return fail(cw.error());
        if (w.body.size() >= http::Response::kFlushSize && !w.flush()) {
          gone = true;
          return fail(clientGone());
        }
        return {};
      });
  if (gone) return;
  if (!read) {
    if (w.streaming()) {
      w.abandon();
      return;
    }
    writeError(w, 500, read.error().text);
  }
}

}  // namespace detail

// GET of a list: a JSON page of records in id order (with a Link header to the next page when
// more remain), or the whole selection as CSV. `path` is the list's own path, for the link.
template <class Rec>
void listRecords(http::Response& w, const http::Request& r, std::string_view path, bool budgets,
                 const EachCodedFn<Rec>& each) {
  auto q = listQueryFromRequest(r, budgets);
  if (!q) {
    writeError(w, 400, q.error().text);
    return;
  }
  if (q->csv) {
    detail::exportCsv<Rec>(w, q->filter, each);
    return;
  }
  // One record more than the page tells whether another page follows.
  const auto pageSize = static_cast<std::size_t>(q->filter.limit);
  store::ListFilter filter = q->filter;
  filter.limit = q->filter.limit + 1;
  std::vector<Rec> page;
  page.reserve(std::min<std::size_t>(pageSize + 1, 1024));
  auto read = each(filter, [&](const Rec& rec, std::string_view, std::string_view gl) {
    page.push_back(rec);
    if constexpr (requires { rec.GLCode; }) {
      if (page.back().GLCode.empty()) page.back().GLCode = std::string(gl);
    }
    return Result<void>{};
  });
  if (!read) {
    writeError(w, 500, read.error().text);
    return;
  }
  if (page.size() > pageSize) {
    page.pop_back();
    w.setHeader("Link", "<" + nextPageTarget(path, *q, page.back().ID) + ">; rel=\"next\"");
  }
  streamJSON(w, 200, page);
}

// GET of one record by the id in the path; 404 "<what> <id> not found" when there is none.
template <class Get>
void getRecord(http::Response& w, const http::Request& r, std::string_view what, Get&& get) {
  auto id = pathID(r, "id");
  if (!id) {
    writeError(w, 400, "invalid id");
    return;
  }
  auto rec = get(*id);
  if (!rec) {
    if (rec.error().is(ErrorKind::kNoRows)) {
      writeError(w, 404, std::string(what) + " " + std::to_string(*id) + " not found");
    } else {
      writeError(w, 500, rec.error().text);
    }
    return;
  }
  streamJSON(w, 200, *rec);
}

// POST of a batch: the options from the query, the rows from the body, then the store.
template <class Row>
void importBatch(
    http::Response& w, http::Request& r,
    Result<DecodedBatch<Row>> (*decode)(std::string_view, BatchFormat),
    const std::function<Result<store::BatchResult>(std::span<const Row>, store::BatchOptions,
                                                   std::vector<store::RowError>)>& import) {
  auto options = batchOptionsFromRequest(r);
  if (!options) {
    writeError(w, 400, options.error().text);
    return;
  }
  std::optional<BlockingRegion> region;
  if (r.body.size() >= detail::kLargeBatchBody) region.emplace();
  auto batch = decode(r.body, detail::batchFormat(r));
  releaseBody(r);
  if (!batch) {
    writeError(w, 400, batch.error().text);
    return;
  }
  auto result = import(batch->rows, *options, std::move(batch->errors));
  std::vector<Row>().swap(batch->rows);
  region.reset();
  if (!result) {
    // A locked month that a replace would empty.
    if (answerLockRefusal(w, result.error())) return;
    writeError(w, 500, result.error().text);
    return;
  }
  detail::answerBatch(w, *result, options->dryRun, r.ctx.changeTag().changeSet);
}

}  // namespace vantrel::handler
