#pragma once
// The checked query parameters of the list and batch endpoints. Each value is checked against
// what its parameter takes, and a failure names the parameter (`invalid query parameter
// "limit": must be 1 to 10000`); an empty value is the same as leaving the parameter out, and
// parameters nobody reads are ignored. Kept apart from the handlers so it can be tested.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "handler/query_decoder.hpp"
#include "handler/query_params.hpp"
#include "http/request.hpp"
#include "store/batch.hpp"

namespace vantrel::handler {

// GET /api/v1/budgets and /api/v1/actuals: the filters year, period, dept, account (and for
// budgets version), paging by limit and after, and the answer's format.
struct ListQuery {
  store::ListFilter filter;  // limit is the page size, also when it was not sent
  bool csv = false;          // format=csv, or an Accept header that prefers text/csv
};

// Errors have kind kParse and the text of the 400 answer.
[[nodiscard]] Result<ListQuery> listQueryFromRequest(const http::Request& r, bool budgets);

// The target of the page after `lastID`: `path` with the same filters and page size.
std::string nextPageTarget(std::string_view path, const ListQuery& q, std::int64_t lastID);

// True when the Accept header `accept` names text/csv (with a quality above 0) and ranks it
// above application/json; equal ranks go to the one listed first.
bool acceptsCsvFirst(std::string_view accept);

// POST /api/v1/{actuals,budgets}/batch: mode=merge|replace and dry_run=true|false.
[[nodiscard]] Result<store::BatchOptions> batchOptionsFromRequest(const http::Request& r);

}  // namespace vantrel::handler
