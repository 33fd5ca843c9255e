// The audit trail on the writer connection: each caller's changes are recorded as its own,
// also when many callers share one transaction; a rolled-back change gives its change-set
// number back; row images read back to the exact stored values; other connections write
// unrecorded; the trail cannot be changed; and reverts restore rows in a safe order.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <future>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "store/audit_repo.hpp"
#include "store/audit_trail.hpp"
#include "store/db.hpp"
#include "store/transaction.hpp"
#include "support/database_file.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::store {
namespace {

using namespace std::chrono_literals;

// The placeholders are year, period, amount and source, in that order. Department 1 and account 5
// are fixed, so the tests tell their rows apart by period.
constexpr const char* kInsertActual =
    "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount, "
    "currency, source) VALUES (?, ?, 1, 5, ?, 'DKK', ?)";

class AuditTrailTest : public support::StoreTest {
 protected:
  // Both arguments go into the SQL as they stand, so `columns` may be an expression such as actor
  // || '|' || action that folds an entry into one string to compare. The default condition selects
  // the whole trail, and the order by id gives the entries as they were numbered.
  std::vector<std::string> trail(const std::string& columns, const std::string& where = "true") {
    return support::queryDatabase(
        path_, "SELECT " + columns + " FROM audit WHERE " + where + " ORDER BY id");
  }
  std::string scalar(const std::string& sql) { return support::queryValue(path_, sql); }
  // The id the next entry gets, which numbers the next change set.
  std::int64_t nextEntry() {
    // Gives 1 for an empty trail, and 41 when the highest id is 40. It stays right after a packed
    // batch too, since a pack's row carries the id of its last entry. The answer holds only until
    // the next recorded write.
    return std::stoll(scalar("SELECT coalesce(max(id), 0) + 1 FROM audit"));
  }
};

TEST_F(AuditTrailTest, CallersSharingOneTransactionEachGetTheirOwnChangeSetAndActor) {
  const std::int64_t first = nextEntry();
  // Writer i books period 1 + i, so twelve writers fill periods 1 to 12. One more would bind
  // period 13, which the schema refuses.
  constexpr int kWriters = 12;
  // Sized once and never resized, because the threads hold references into it. It is declared
  // before the futures, so on an early return the futures, which wait for their threads when
  // destroyed, go first and no thread is left with a dangling context.
  std::vector<Context> contexts(kWriters);
  std::vector<std::future<Result<ExecResult>>> writes;
  {
    // Another connection's lock holds the first write back; the writes started meanwhile
    // queue behind it and go into the next transaction together.
    support::DatabaseFile other(path_);
    // IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would take none before its first
    // write and would hold nobody back.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "");
    for (int i = 0; i < kWriters; ++i) {
      contexts[i].changeTag().actor = "writer" + std::to_string(i);
      // `i` is captured by value because the loop moves on while the thread runs; the contexts and
      // the store are shared by reference.
      writes.push_back(std::async(std::launch::async, [&, i] {
        return db_->exec(contexts[i], kInsertActual,
                         {2026, 1 + i, 100.0 + i, "w" + std::to_string(i)});
      }));
    }
    // Leaves the threads time to reach the store while the lock is held. The checks below hold
    // however the writes end up grouped.
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(other.exec("ROLLBACK"), "");
  }
  // Maps each change set to the writer that got it; emplace answers false when a second writer
  // brings the same number.
  std::map<std::int64_t, int> seen;
  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE(i);
    auto r = writes[i].get();
    ASSERT_TRUE(r.has_value()) << r.error().text;
    // Read only after get(), which waits for the write, so the thread is no longer touching this
    // context.
    const std::int64_t cs = contexts[i].changeTag().changeSet;
    EXPECT_GE(cs, first);
    EXPECT_TRUE(seen.emplace(cs, i).second) << "change set " << cs << " given twice";
    // The one entry of that change set is this caller's row, under its actor.
    EXPECT_EQ(
        trail("actor || '|' || action || '|' || row_id", "change_set = " + std::to_string(cs)),
        (std::vector<std::string>{"writer" + std::to_string(i) + "|ingest|" +
                                  std::to_string(r->lastInsertId)}));
  }
  // One entry per writer and no id skipped: with `first` at 41, the next entry is 53.
  EXPECT_EQ(nextEntry(), first + kWriters);
}

TEST_F(AuditTrailTest, ABodyIsOneChangeSetAndEachWriteItsOwn) {
  Context ctx;
  ctx.changeTag().actor = "ops";
  const std::int64_t first = nextEntry();
  ASSERT_TRUE(db_->transact(ctx, [](Transaction& txn) -> Result<TxnEnd> {
    for (int month = 1; month <= 3; ++month) {
      if (auto r = txn.exec(kInsertActual, {2026, month, 1.0, "a"}); !r) return fail(r.error());
    }
    return TxnEnd::kCommit;
  }));
  EXPECT_EQ(ctx.changeTag().changeSet, first);
  ASSERT_TRUE(db_->exec(ctx, "UPDATE actuals SET amount = 2 WHERE fiscal_period = 1"));
  // The three inserts took the ids first to first + 2. The update's entry is therefore first + 3,
  // which is also its change set, and it replaces the number the body left in the same context.
  EXPECT_EQ(ctx.changeTag().changeSet, first + 3);
  EXPECT_EQ(
      trail("change_set || ' ' || actor || ' ' || action", "id >= " + std::to_string(first)),
      (std::vector<std::string>{
          std::to_string(first) + " ops ingest", std::to_string(first) + " ops ingest",
          std::to_string(first) + " ops ingest", std::to_string(first + 3) + " ops replace"}));
}

TEST_F(AuditTrailTest, RolledBackChangesRecordNothingAndGiveTheirNumberBack) {
  // Taken once, outside the loop, so a number used up by one case would also show in the cases
  // after it.
  const std::int64_t first = nextEntry();
  struct Case {
    const char* name;
    std::function<Result<void>(Db&, const Context&)> write;
  };
  const Case cases[] = {
      {"a body that rolls back (a dry run)",
       [](Db& db, const Context& ctx) {
         return db.transact(ctx, [](Transaction& txn) -> Result<TxnEnd> {
           if (auto r = txn.exec(kInsertActual, {2026, 2, 1.0, "dry"}); !r) return fail(r.error());
           return TxnEnd::kRollback;
         });
       }},
      {"a body that fails after a change",
       [](Db& db, const Context& ctx) {
         return db.transact(ctx, [](Transaction& txn) -> Result<TxnEnd> {
           // The insert has to succeed before the body fails; otherwise there would be no recorded
           // change to take back.
           if (auto r = txn.exec(kInsertActual, {2026, 2, 1.0, "x"}); !r) return fail(r.error());
           return fail("stop");
         });
       }},
      {"a statement the schema refuses",
       [](Db& db, const Context& ctx) -> Result<void> {
         // Period 13 breaks the schema's rule. This goes through exec, not a body, so a lone
         // statement's failure is covered as well.
         auto r = db.exec(ctx, kInsertActual, {2026, 13, 1.0, "bad month"});
         if (!r) return fail(r.error());
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tag for each case, so 0 afterwards means that this write left no number. The store
    // can set the tag through a const context. The write's own result is dropped, as the cases end
    // in different ways and only the tag and the trail count here.
    const Context ctx;
    (void)c.write(*db_, ctx);
    EXPECT_EQ(ctx.changeTag().changeSet, 0);
    EXPECT_EQ(nextEntry(), first);
  }
  const Context next;
  ASSERT_TRUE(db_->exec(next, kInsertActual, {2026, 3, 1.0, "kept"}).has_value());
  EXPECT_EQ(next.changeTag().changeSet, first);
}

TEST_F(AuditTrailTest, RowImagesHoldTheExactStoredValues) {
  // Values that a detour through short decimal text would alter: 0.1 + 0.2 needs 17 digits,
  // 9007199254740993 is 2^53 + 1 and already rounds to 9007199254740992 as a double, 5e-324 is the
  // smallest positive double, and -0.0 differs from 0.0 only in its sign bit.
  const double amounts[] = {0.1 + 0.2, 1e-7, 123456789.12345679, -1234.5, 9007199254740993.0, 1e20,
                            5e-324,    -0.0};
  const std::string source = "quote \" and \\ and <&> and \xc3\xa6";
  const Context first;
  ASSERT_TRUE(db_->exec(first, kInsertActual, {2026, 4, 0.5, source}));
  // The images, decoded, of the entries of `ctx`'s change set.
  auto images = [&](const Context& ctx) {
    std::vector<std::pair<model::RowImage, model::RowImage>> out;
    // An image that does not exist becomes an empty blob, which decodeRowImage reads as a row that
    // is not present. The columns are read directly, which works because each change here is a
    // single entry with a row of its own.
    auto r = db_->query(
        ctx, "SELECT coalesce(before, x''), coalesce(after, x'') FROM audit WHERE change_set = ?",
        {ctx.changeTag().changeSet}, [&](const Row& row) -> Result<void> {
          std::string before, after;
          if (auto s = row.scanAll(before, after); !s) return s;
          auto b = decodeRowImage(before);
          auto a = decodeRowImage(after);
          EXPECT_TRUE(b && a);
          if (b && a) out.emplace_back(std::move(*b), std::move(*a));
          return {};
        });
    EXPECT_TRUE(r.has_value());
    return out;
  };
  // A column that is missing fails the test without ending it and yields a default value; a
  // std::get for another kind then throws.
  auto value = [](const model::RowImage& image, std::string_view column) {
    for (const auto& [name, v] : image.columns) {
      if (name == column) return v;
    }
    ADD_FAILURE() << "no column " << column;
    return model::RowImage::Value{};
  };
  const auto created = images(first);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_FALSE(created[0].first.present);
  EXPECT_EQ(std::get<std::string>(value(created[0].second, "source")), source);
  // The amount the insert stored, which the first update's before image must show.
  double previous = 0.5;
  for (double amount : amounts) {
    SCOPED_TRACE(amount);
    const Context ctx;
    ASSERT_TRUE(db_->exec(ctx, "UPDATE actuals SET amount = ? WHERE fiscal_period = 4", {amount}));
    const auto changed = images(ctx);
    ASSERT_EQ(changed.size(), 1u);
    const double before = std::get<double>(value(changed[0].first, "amount"));
    const double after = std::get<double>(value(changed[0].second, "amount"));
    // Bits are compared because == would take -0.0 and 0.0 for the same value.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(before), std::bit_cast<std::uint64_t>(previous));
    // The value as the table holds it (-0 is stored as 0).
    double stored = 0;
    ASSERT_TRUE(db_->queryRow(ctx, "SELECT amount FROM actuals WHERE fiscal_period = 4", {},
                              [&](const Row& row) { return row.scan(0, stored); }));
    EXPECT_EQ(stored, amount);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(after), std::bit_cast<std::uint64_t>(stored));
    // Carried over from the table, not from `amount`: after -0.0 the two differ in their bits, and
    // the next before image must match the table.
    previous = stored;
  }
}

// The named form earlier versions wrote, built as they built it.
std::string namedImage(const AuditedTable& table, std::span<const Cell> values) {
  // After the tag, each column is a length byte, its name, a kind byte and the value. An id of 7
  // becomes 02 'i' 'd' 01, then 07 and seven zero bytes.
  std::string out = "R";
  auto u64 = [&](std::uint64_t v) {
    // Lowest byte first, whatever the machine's own order; -3, cast to unsigned, becomes FD and
    // seven FF bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const std::string_view name = table.columns[i].name;
    out.push_back(static_cast<char>(name.size()));
    out += name;
    const Cell& v = values[i];
    switch (v.kind) {
      case Cell::Kind::kNull:
        out.push_back(0);
        break;
      case Cell::Kind::kInteger:
        out.push_back(1);
        u64(static_cast<std::uint64_t>(v.integer));
        break;
      case Cell::Kind::kReal:
        out.push_back(2);
        u64(std::bit_cast<std::uint64_t>(v.real));
        break;
      case Cell::Kind::kText:
        out.push_back(3);
        // The length takes eight bytes as well, so "DKK" costs twelve after its name: the kind,
        // the length and three letters.
        u64(v.text.size());
        out += v.text;
        break;
    }
  }
  return out;
}

// Images of both forms, the named one of earlier versions and the compact one written now,
// read back as the same row, value for value; anything else is refused.
TEST(RowImages, BothFormsReadAsTheSameRowAndOthersAreRefused) {
  const Cell none;
  // One value per column of the table, in its column order, since both writers match values to
  // columns by position alone.
  const Cell actual[] = {integerCell(7),
                         integerCell(2026),
                         integerCell(-3),
                         integerCell(1),
                         integerCell(std::int64_t{1} << 40),
                         realCell(-0.1),
                         textCell("DKK"),
                         textCell(""),
                         textCell("\xc3\xa6 \"<&>\" \\")};
  const Cell lock[] = {
      integerCell(INT64_MIN),           integerCell(INT64_MAX), integerCell(12), none,
      textCell("2026-03-31T00:00:00Z"), textCell("auditor")};
  struct Case {
    const char* table;
    std::span<const Cell> values;
  };
  const Case cases[] = {{"actuals", actual}, {"period_locks", lock}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const AuditedTable& table = *findAuditedTable(c.table);
    std::string compact;
    appendRowImage(compact, table, c.values);
    const std::string named = namedImage(table, c.values);
    EXPECT_LT(compact.size(), named.size());
    auto a = decodeRowImage(compact);
    auto b = decodeRowImage(named);
    ASSERT_TRUE(a && b) << (a ? b.error().text : a.error().text);
    ASSERT_TRUE(a->present);
    ASSERT_EQ(a->columns.size(), table.columns.size());
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      SCOPED_TRACE(table.columns[i].name);
      EXPECT_EQ(a->columns[i].first, table.columns[i].name);
      EXPECT_EQ(a->columns[i], b->columns[i]);
    }
    // Without its last byte, the closing text is shorter than its stated length; with one more,
    // bytes remain after the last column.
    for (const std::string& bad : {compact.substr(0, compact.size() - 1), compact + "x",
                                   named.substr(0, named.size() - 1)}) {
      EXPECT_FALSE(decodeRowImage(bad).has_value());
    }
  }
  // 'V' opens the compact form, followed by a byte for the table and one for its column list. The
  // explicit length 3 matters: the last literal holds a zero byte, where a plain conversion would
  // stop and leave just "V".
  const std::string refused[] = {"X", "V", std::string("V\x09\x01", 3),
                                 std::string("V\x00\x02", 3)};
  for (const std::string& bad : refused) EXPECT_FALSE(decodeRowImage(bad).has_value()) << bad;
  // Empty input is no error: it stands for a row that was not there, as before an insert or after
  // a delete.
  EXPECT_FALSE(decodeRowImage("").value().present);
}

TEST_F(AuditTrailTest, OtherConnectionsWriteAsBeforeAndUnrecorded) {
  const std::string entries = scalar("SELECT count(*) FROM audit");
  support::DatabaseFile other(path_);
  EXPECT_EQ(other.exec("INSERT INTO departments (code, name) VALUES ('OTHER', 'Other')"), "");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit"), entries);
}

TEST_F(AuditTrailTest, TheTrailCannotBeChanged) {
  support::DatabaseFile other(path_);
  // SQLite's triggers fire per row, so the refusal shows only because the trail already holds the
  // entries of the seed rows.
  EXPECT_EQ(other.exec("UPDATE audit SET actor = 'someone else'"),
            "the audit trail cannot be changed");
  EXPECT_EQ(other.exec("DELETE FROM audit"), "the audit trail cannot be changed");
  // The store's own writer is refused too, so the rule lies in the database and not in the
  // connection.
  auto r = db_->exec(Context{}, "DELETE FROM audit");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("the audit trail cannot be changed"), std::string::npos);
}

// A department and a line of it in one change set, and their removal in another: each revert
// puts the rows back in an order the foreign key allows, with the same ids.
TEST_F(AuditTrailTest, RevertsRestoreInTheReverseOrderOfTheChanges) {
  const AuditRepo repo(*db_);
  const Context create;
  ASSERT_TRUE(db_->transact(create, [](Transaction& txn) -> Result<TxnEnd> {
    if (auto r = txn.exec("INSERT INTO departments (id, code, name) VALUES (50, 'NEW', 'New')");
        !r) {
      return fail(r.error());
    }
    if (auto r = txn.exec("INSERT INTO budgets (id, fiscal_year, fiscal_period, department_id, "
                          "gl_account_id, amount, created_by) VALUES (70, 2026, 1, 50, 5, 2.5, "
                          "'me')");
        !r) {
      return fail(r.error());
    }
    return TxnEnd::kCommit;
  }));
  const Context drop;
  ASSERT_TRUE(db_->transact(drop, [](Transaction& txn) -> Result<TxnEnd> {
    // The budget line goes before its department, which it refers to. Undoing this in reverse puts
    // the department back first, so the line has something to refer to.
    if (auto r = txn.exec("DELETE FROM budgets WHERE id = 70"); !r) return fail(r.error());
    if (auto r = txn.exec("DELETE FROM departments WHERE id = 50"); !r) return fail(r.error());
    return TxnEnd::kCommit;
  }));
  const auto rows = [&] {
    return support::queryDatabase(
        path_,
        "SELECT 'd' || id || code FROM departments WHERE id = 50 UNION ALL SELECT 'b' || id || "
        "'@' || amount FROM budgets WHERE id = 70");
  };
  const Context undoDrop;
  auto back = repo.Revert(undoDrop, drop.changeTag().changeSet, false);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(back->status, RevertOutcome::Status::kReverted);
  EXPECT_EQ(back->result.Restored, 2);
  EXPECT_EQ(rows(), (std::vector<std::string>{"d50NEW", "b70@2.5"}));
  // A revert is recorded as a change set of its own, one entry per restored row.
  EXPECT_EQ(trail("action", "change_set = " + std::to_string(undoDrop.changeTag().changeSet)),
            (std::vector<std::string>{"revert", "revert"}));

  // The first change set's rows were changed since: refused without force, done with it.
  const Context undoCreate;
  auto refused = repo.Revert(undoCreate, create.changeTag().changeSet, false);
  ASSERT_TRUE(refused.has_value()) << refused.error().text;
  EXPECT_EQ(refused->status, RevertOutcome::Status::kLaterChanges);
  ASSERT_EQ(refused->conflicts.size(), 2u);
  EXPECT_EQ(refused->conflicts[0].Table, "departments");
  // Both the removal and its revert touched these rows later; the conflict names the first of
  // them. Conflicts follow the order of the original changes, so the department leads.
  EXPECT_EQ(refused->conflicts[0].ChangeSet, drop.changeTag().changeSet);
  EXPECT_EQ(rows().size(), 2u);
  auto forced = repo.Revert(undoCreate, create.changeTag().changeSet, true);
  ASSERT_TRUE(forced.has_value()) << forced.error().text;
  EXPECT_EQ(forced->status, RevertOutcome::Status::kReverted);
  EXPECT_TRUE(rows().empty());

  const Context unknown;
  // An unknown number is an ordinary outcome with its own status, not an error.
  auto none = repo.Revert(unknown, 999999, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, RevertOutcome::Status::kNotFound);
}

}  // namespace
}  // namespace vantrel::store
