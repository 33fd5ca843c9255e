#pragma once
// The checked query parameters of GET /api/v1/audit and of a revert. Each value is checked
// against what its parameter takes and a failure names the parameter (`invalid query parameter
// "since": must be an RFC 3339 time`); an empty value is the same as leaving it out. Kept apart
// from the handler so it can be tested.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/request.hpp"
#include "store/audit_repo.hpp"

namespace vantrel::handler {

// table, id, actor, since, until, change_set, and the paging of the list endpoints (limit 1 to
// 10000, 1000 when not sent; after). Errors have kind kParse and the text of the 400 answer.
[[nodiscard]] Result<store::AuditFilter> auditFilterFromRequest(const http::Request& r);

// The target of the page after `lastID`: the same filters and page size.
std::string nextAuditPage(const store::AuditFilter& f, std::int64_t lastID);

// POST .../revert: force=true|false (false when not sent).
[[nodiscard]] Result<bool> forceFromRequest(const http::Request& r);

// An RFC 3339 time ("2026-03-01T09:30:00Z", "2026-03-01T10:30:00.5+01:00") or a date
// ("2026-03-01", its midnight in UTC), as the audit trail writes times: UTC to the
// millisecond, "2026-03-01T09:30:00.000Z". Nothing for any other text.
std::optional<std::string> auditTime(std::string_view s);

}  // namespace vantrel::handler
