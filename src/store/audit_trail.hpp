#pragma once
// The audit trail: every change this process makes to the audited tables is recorded, in the
// transaction of the change itself, as one row of the audit table with who made it (the
// ChangeTag's actor), when, the action, the table and row id, and images of the row before and
// after (null for none) that hold its exact stored values.
//
// The recording is done by TEMP triggers on the writer connection alone, through functions
// registered on that connection: a trigger reads the ChangeTag of the statement running (the
// Context the writer armed the connection with), so the statements of many callers that share
// one transaction are each recorded as their own caller's. Other processes' connections, which
// have neither the triggers nor the functions, write as before and are not recorded.
//
// A change set is the changes of one write under one Context: one statement, or one
// transaction body (a batch, a revert). Its number is the id of its first entry (read inside
// the write transaction, so numbers are unique across processes), and its entries follow each
// other in id order with no other change set's between them: the entries of change set N are
// read from id N on, without an index. The ChangeTag keeps the number of its last write; a
// transaction that rolls back clears the numbers it gave out, so a tag only ever keeps a
// committed change set.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "model/records.hpp"

namespace vantrel::store {

class Connection;

struct AuditColumn {
  std::string_view name;
  bool nullable = false;  // a text that may be null (the version of a lock)
};

// One audited table: its columns in the order of its row images, and the action each kind of
// change is recorded as.
struct AuditedTable {
  std::string_view name;
  std::span<const AuditColumn> columns;
  std::string_view insertAction, updateAction, deleteAction;
};

// Every audited table (departments, gl_accounts, budgets, actuals, period_locks).
std::span<const AuditedTable> auditedTables();
// The table named `name`, or null when it is not audited.
const AuditedTable* findAuditedTable(std::string_view name);

// The action a revert records for each row it restores.
inline constexpr std::string_view kRevertAction = "revert";

// A row image is binary, so that it holds every value bit for bit and a long text takes no
// more room than in its table (as JSON a text of '<' would take six times as much):
//   image  := 'R' column*
//   column := name-length (1 byte) name kind (1 byte) value
//   kind   := 0 null | 1 integer (8 bytes) | 2 real (the 8 bytes of the double) | 3 text
//             (length, 8 bytes, then the bytes); numbers little-endian
// The empty blob is no row.
[[nodiscard]] Result<model::RowImage> decodeRowImage(std::string_view bytes);

// Installs the functions, the transaction hooks and the triggers on the writer connection.
// Does nothing when the file has no audit table yet (a handle used before its migration).
// REQUIRES: no transaction is open on `conn`.
[[nodiscard]] Result<void> installAuditTrail(Connection& conn);

}  // namespace vantrel::store
