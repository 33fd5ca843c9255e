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
//
// A batch takes its table's row triggers off for its transaction (takeRowTriggers) and writes
// the same entries itself, in the order of its changes, many to a statement (AuditLog); it then
// checks the period locks of its months once instead of row by row. A commit while a table's
// triggers are off is refused. On SQLite a batch stores its entries many to a row of the audit
// table (audit_pack.hpp); the trail's readers (AuditRepo) give them back one by one.
//
// On PostgreSQL the schema's own triggers write the same entries with the same images
// (pg_migrate.cpp, version 5), for the changes of every instance: the actor comes from the
// connection's setting vantrel.actor, which the engine sets from the Context's tag; a change set
// is one transaction (a statement on its own, or a body), numbered by the id of its first entry
// and told back to the engine in a notice; an advisory lock that every write of an audited
// table takes until its commit keeps a change set's entries contiguous and gives ids in the
// order of the commits. A batch there leaves only the trail to AuditLog (takeRowTriggers sets
// a setting the row trigger reads); the period locks stay with their triggers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "model/records.hpp"
#include "store/row.hpp"

namespace vantrel::store {

class Connection;
class Transaction;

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

// A row image is binary, so that it holds every value bit for bit in about the room the row
// takes in its table (as JSON a text of '<' would take six times as much). Images are written
// in the compact form, which names the table and the list of its columns it was written with
// (so a later change of a table's columns reads it by its own list) and holds one value per
// column, in order:
//   image := 'V' table (1 byte: its place in auditedTables) columns (1 byte: 1) value*
//   value := 0 null | 1 integer (zigzag varint) | 2 real (the 8 bytes of the double) | 3 text
//            (varint length, then the bytes); numbers little-endian
// Images of the named form, which earlier versions wrote, read as well:
//   image  := 'R' column*
//   column := name-length (1 byte) name kind (1 byte) value
//   kind   := 0 null | 1 integer (8 bytes) | 2 real (the 8 bytes of the double) | 3 text
//             (length, 8 bytes, then the bytes)
// The empty blob is no row. On PostgreSQL the schema's functions (vantrel_image in
// pg_migrate.cpp) write the compact form too, byte for byte: a change of the column lists
// changes both writers.
[[nodiscard]] Result<model::RowImage> decodeRowImage(std::string_view bytes);
// The column lists auditedTables gives the tables: an image names the lists it was written with,
// so that a later change of a table's columns reads older images by their own list.
inline constexpr unsigned char kImageColumns = 1;
// The first byte of an image of the compact form.
inline constexpr char kCompactImageTag = 'V';
// The most columns an audited table has.
inline constexpr std::size_t kMaxAuditColumns = 16;

inline Cell integerCell(std::int64_t v) {
  Cell c;
  c.kind = Cell::Kind::kInteger;
  c.integer = v;
  return c;
}
inline Cell realCell(double v) {
  Cell c;
  c.kind = Cell::Kind::kReal;
  c.real = v;
  return c;
}
inline Cell textCell(std::string_view v) {
  Cell c;
  c.kind = Cell::Kind::kText;
  c.text = v;
  return c;
}

// The bytes of each column (its kind and value) of a row image of the compact form written with
// the current column lists, one per column of auditedTables()[table], into `columns` (viewing
// `bytes`); false for any other bytes (the named form, an older list, damage) or when `columns`
// is too short. The image is its first three bytes, then these, one after the other.
[[nodiscard]] bool rowImageColumns(std::string_view bytes, std::size_t& table,
                                   std::span<std::string_view> columns);

// Appends the row image of `values`, one per column of `table` in its order, to `out`: the
// bytes the triggers record for a row holding them. REQUIRES: `table` is audited.
void appendRowImage(std::string& out, const AuditedTable& table, std::span<const Cell> values);

// The entries of one batch's changes to one table, written by the batch itself while the
// table's row triggers are off: one change set (numbered at its first entry), the Context's
// actor and action, one time. Entries are kept in order; on SQLite they are stored many to a
// row (audit_pack.hpp), on PostgreSQL one row each, many to a statement.
class AuditLog {
 public:
  enum class Change { kInsert, kUpdate, kDelete };

  // REQUIRES: `txn` and `table` outlive the log; the transaction makes no other audited change
  // while the log holds entries.
  AuditLog(Transaction& txn, const AuditedTable& table) : txn_(txn), table_(table) {}

  // One change of row `rowId`: its values before and after (empty for none).
  Result<void> add(Change change, std::int64_t rowId, std::span<const Cell> before,
                   std::span<const Cell> after);
  // Writes the entries held. REQUIRES: called before the transaction commits.
  Result<void> flush();

  // The statement that writes `entries` entries: ?1 change set, ?2 time, ?3 actor, ?4 table,
  // then each entry's action, row id and images before and after (bound as text; empty for
  // none). Public for the benchmark that runs it on SQLite alone.
  static constexpr std::size_t kSharedParams = 4, kEntryParams = 4;
  static std::string insertSQL(std::size_t entries);
  // The statement that writes one pack (audit_pack.hpp): ?1 change set, ?2 time, ?3 actor, ?4
  // table, ?5 its number of entries, ?6 its first entry's action, ?7 the pack (as text), ?8 and
  // ?9 the smallest and largest row id. Public for the benchmark, as insertSQL.
  static std::string_view insertPackSQL();

 private:
  struct Entry {
    Change change;
    std::int64_t rowId;
    std::size_t before, beforeSize, after, afterSize;  // in images_
  };
  // Numbers the change set and reads the shared values, at the first entry written.
  Result<void> open();
  // Writes the entries held: on SQLite in packs (audit_pack.hpp), on PostgreSQL one row each.
  Result<void> writePacks();
  Result<void> writeRows();

  Transaction& txn_;
  const AuditedTable& table_;
  std::vector<Entry> entries_;
  std::string images_;
  std::string pack_;  // the bytes of the pack being written
  bool opened_ = false;
  std::int64_t changeSet_ = 0;
  std::string at_, actor_, actions_[3];
};

// The triggers of this connection's own (audit trail and period locks) on one table.
struct RowTriggers {
  bool audit = false;  // its changes are recorded
  bool locks = false;  // its changes are checked against the period locks
};

// Drops the connection's TEMP triggers on `table` inside the open transaction, keeping their
// SQL in `taken` (appended), and answers which kinds there were. A rollback brings them back
// by itself; a commit before restoreRowTriggers is refused.
[[nodiscard]] Result<RowTriggers> takeRowTriggers(Connection& conn, std::string_view table,
                                                  std::vector<std::string>& taken);
// Creates the triggers of `taken` again and clears it.
[[nodiscard]] Result<void> restoreRowTriggers(Connection& conn, std::vector<std::string>& taken);

// Installs the functions, the transaction hooks and the triggers on the writer connection.
// Installs no triggers when the file has no audit table yet (a handle used before its
// migration).
// REQUIRES: no transaction is open on `conn`.
[[nodiscard]] Result<void> installAuditTrail(Connection& conn);

}  // namespace vantrel::store
