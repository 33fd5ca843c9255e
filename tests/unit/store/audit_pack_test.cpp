// Packed audit entries: a batch's entries, stored many to a row, read back one by one exactly
// as entries of their own (every page, every filter), revert as before and are refused after a
// later change; a file migrated from before packs keeps its entries as they were.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "model/json_codec.hpp"
#include "store/actuals_repo.hpp"
#include "store/audit_pack.hpp"
#include "store/audit_repo.hpp"
#include "store/migrate.hpp"
#include "support/database_file.hpp"
#include "support/store_fixture.hpp"
#include "support/whole_images_pack.hpp"

namespace vantrel::store {
namespace {

using Entries = std::vector<model::AuditEntry>;

// Distinct keys of the seeded departments and accounts over many years and months.
std::vector<ActualRow> actualRows(std::size_t n, double amount, std::size_t skip = 0) {
  static const char* depts[] = {"ENG", "SALES", "MKTG", "FINANCE", "PRODUCT"};
  static const char* gls[] = {"4000", "4100", "5000", "5100", "6100", "6110",
                              "6120", "6300", "6310", "6400", "6500", "6600"};
  std::vector<ActualRow> rows;
  for (std::size_t i = skip; rows.size() < n; ++i) {
    rows.push_back(ActualRow{depts[i % 5], gls[(i / 5) % 12],
                             2000 + static_cast<std::int64_t>(i / 720),
                             static_cast<std::int64_t>((i / 60) % 12) + 1,
                             amount + static_cast<double>(i), "DKK", "erp"});
  }
  return rows;
}

std::string text(const model::AuditEntry& e) {
  auto json = model::encodeJSON(e);
  return json ? *json : json.error().text;
}

class AuditPackTest : public support::StoreTest {
 protected:
  // Imports `rows` as one change set; answers its number.
  std::int64_t import(const std::vector<ActualRow>& rows) {
    Context ctx;
    auto r = ActualsRepo(*db_).ImportBatch(ctx, rows, {}, {});
    EXPECT_TRUE(r.has_value()) << r.error().text;
    if (r) {
      EXPECT_EQ(r->rejected, 0);
    }
    return ctx.changeTag().changeSet;
  }
  // A single change of one figure, as a change set of its own.
  std::int64_t change(std::int64_t id, double amount) {
    Context ctx;
    auto r = db_->exec(ctx, "UPDATE actuals SET amount = ? WHERE id = ?", {amount, id});
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return ctx.changeTag().changeSet;
  }
  Entries read(const AuditFilter& filter) {
    Entries out;
    auto r = AuditRepo(*db_).Each(Context{}, filter, [&](const model::AuditEntry& e) {
      out.push_back(e);
      return Result<void>{};
    });
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return out;
  }
  // Every page of `filter` from `after` on, `limit` entries each, as the list reads them.
  Entries pages(AuditFilter filter, std::int64_t limit) {
    Entries out;
    filter.limit = limit;
    for (int page = 0; page < 10000; ++page) {
      const Entries got = read(filter);
      EXPECT_LE(got.size(), static_cast<std::size_t>(limit));
      out.insert(out.end(), got.begin(), got.end());
      if (got.size() < static_cast<std::size_t>(limit)) break;
      filter.after = got.back().ID;
    }
    return out;
  }
  // Every entry after the seed rows' (the migration's own changes).
  Entries sinceStart() {
    AuditFilter f;
    f.after = seeded_;
    return read(f);
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    seeded_ = std::stoll(support::queryValue(path_, "SELECT coalesce(max(id), 0) FROM audit"));
  }
  std::int64_t seeded_ = 0;
  std::int64_t storedRows() {
    return std::stoll(support::queryValue(path_, "SELECT count(*) FROM audit"));
  }
  std::vector<std::string> texts(const Entries& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(text(e));
    return out;
  }
  std::vector<std::string> textsWhere(const Entries& all,
                                      const std::function<bool(const model::AuditEntry&)>& keep) {
    std::vector<std::string> out;
    for (const auto& e : all) {
      if (keep(e)) out.push_back(text(e));
    }
    return out;
  }
};

// The trail of singles, a batch of several packs, a batch whose far-apart rows break its packs,
// and singles again: every entry once, numbered one after the other, each page and filter the
// entries of the whole list that it selects.
TEST_F(AuditPackTest, PackedEntriesReadOneByOneOnEveryPageAndFilter) {
  const std::int64_t rowsBefore = storedRows();
  const std::int64_t first = import(actualRows(1, 0.5));
  // Key i is row i + 1: the batch's rows are 2 to kRows + 1.
  constexpr std::size_t kRows = 1300;
  const std::int64_t batch = import(actualRows(kRows, 1.25, 1));
  // The first and last rows by turns, more than a pack's span apart, then three near rows.
  std::vector<ActualRow> apart;
  const auto keys = actualRows(kRows + 1, 9.75);
  for (std::size_t i = 0; i < 6; ++i) {
    apart.push_back(keys[1 + i]);
    apart.push_back(keys[kRows - i]);
  }
  apart.push_back(keys[350]);
  apart.push_back(keys[351]);
  const std::int64_t scattered = import(apart);
  const std::int64_t last = change(351, 3.5);
  // The batch's entries in a few rows, not one row each.
  EXPECT_LT(storedRows() - rowsBefore, 30);

  const Entries all = sinceStart();
  ASSERT_EQ(all.size(), 1u + kRows + 14u + 1u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const model::AuditEntry& e = all[i];
    SCOPED_TRACE(text(e));
    EXPECT_EQ(e.ID, first + static_cast<std::int64_t>(i));
    EXPECT_EQ(e.Table, "actuals");
    ASSERT_TRUE(e.After.present);
    EXPECT_EQ(e.After.columns.at(0).second, model::RowImage::Value{e.RowID});
  }
  EXPECT_EQ(all[1].ChangeSet, batch);
  EXPECT_EQ(all[1].ID, batch);
  EXPECT_EQ(all[kRows].ChangeSet, batch);
  EXPECT_EQ(all[kRows].RowID, static_cast<std::int64_t>(kRows) + 1);
  EXPECT_EQ(all[kRows + 1].ChangeSet, scattered);
  EXPECT_EQ(all[kRows + 1].RowID, 2);
  EXPECT_EQ(all[kRows + 2].RowID, static_cast<std::int64_t>(kRows) + 1);
  EXPECT_EQ(all[kRows + 2].Action, "replace");
  EXPECT_EQ(all.back().ChangeSet, last);

  struct Case {
    const char* name;
    AuditFilter filter;
    std::function<bool(const model::AuditEntry&)> keep;
  };
  auto from = [](std::int64_t after) {
    AuditFilter f;
    f.after = after;
    return f;
  };
  auto row = [](std::int64_t id) {
    AuditFilter f;
    f.table = "actuals";
    f.rowId = id;
    return f;
  };
  AuditFilter ofBatch;
  ofBatch.changeSet = batch;
  AuditFilter ofScattered;
  ofScattered.changeSet = scattered;
  AuditFilter rowAnyTable;
  rowAnyTable.rowId = 351;
  AuditFilter budgets;
  budgets.table = "budgets";
  const Case cases[] = {
      {"everything", from(seeded_), [](const auto&) { return true; }},
      {"after the last of the first pack", from(batch + 255),
       [&](const auto& e) { return e.ID > batch + 255; }},
      {"after the first of the second pack", from(batch + 256),
       [&](const auto& e) { return e.ID > batch + 256; }},
      {"after the middle of a pack", from(batch + 100),
       [&](const auto& e) { return e.ID > batch + 100; }},
      {"the batch", ofBatch, [&](const auto& e) { return e.ChangeSet == batch; }},
      {"the scattered batch", ofScattered, [&](const auto& e) { return e.ChangeSet == scattered; }},
      {"a row in the middle of a pack", row(100), [](const auto& e) { return e.RowID == 100; }},
      {"a row at a pack's edge", row(257), [](const auto& e) { return e.RowID == 257; }},
      {"a row in packs and alone", row(351), [](const auto& e) { return e.RowID == 351; }},
      {"a row in packs and alone, any table", rowAnyTable,
       [](const auto& e) { return e.RowID == 351; }},
      {"a row of the far end", row(1301), [](const auto& e) { return e.RowID == 1301; }},
      {"a row no entry names", row(5000), [](const auto&) { return false; }},
      {"another table", budgets, [](const auto&) { return false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want =
        textsWhere(all, [&](const auto& e) { return e.ID > c.filter.after && c.keep(e); });
    EXPECT_EQ(texts(read(c.filter)), want);
    for (const std::int64_t limit : {1, 2, 255, 256, 257, 1000}) {
      SCOPED_TRACE(limit);
      EXPECT_EQ(texts(pages(c.filter, limit)), want);
    }
  }
}

// A packed batch reverts whole; a later change of one of its rows, alone or in a pack of
// another batch, refuses the revert and names the first later change set of each row, until
// forced.
TEST_F(AuditPackTest, APackedBatchRevertsAndIsRefusedAfterALaterChange) {
  struct Case {
    const char* name;
    bool singleFirst;  // the single change of row 300 comes before the later batch
  };
  const Case cases[] = {{"single, then a batch", true}, {"batch, then a single", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(run("DELETE FROM actuals"));
    const std::string emptied = support::queryValue(path_, "SELECT count(*) FROM actuals");
    const std::int64_t batch = import(actualRows(600, 0.25));
    const std::int64_t firstID =
        std::stoll(support::queryValue(path_, "SELECT min(id) FROM actuals"));
    const AuditRepo repo(*db_);

    // Rows 10, 300 and 500 of the batch changed by a later batch (in one pack); row 300 also
    // by a single change.
    auto rows = actualRows(600, 0.25);
    const std::vector<ActualRow> later = {rows[10], rows[300], rows[500]};
    std::vector<ActualRow> changed = later;
    for (auto& r : changed) r.amount += 1;
    std::int64_t single = 0, other = 0;
    if (c.singleFirst) {
      single = change(firstID + 300, -1);
      other = import(changed);
    } else {
      other = import(changed);
      single = change(firstID + 300, -1);
    }
    auto refused = repo.Revert(Context{}, batch, false);
    ASSERT_TRUE(refused.has_value()) << refused.error().text;
    ASSERT_EQ(refused->status, RevertOutcome::Status::kLaterChanges);
    std::vector<std::string> conflicts;
    for (const auto& k : refused->conflicts) {
      conflicts.push_back(k.Table + " " + std::to_string(k.RowID) + " " +
                          std::to_string(k.ChangeSet));
    }
    auto conflict = [&](std::int64_t row, std::int64_t cs) {
      return "actuals " + std::to_string(firstID + row) + " " + std::to_string(cs);
    };
    EXPECT_EQ(conflicts, (std::vector<std::string>{conflict(10, other),
                                                   conflict(300, c.singleFirst ? single : other),
                                                   conflict(500, other)}));

    Context ctx;
    auto forced = repo.Revert(ctx, batch, true);
    ASSERT_TRUE(forced.has_value()) << forced.error().text;
    ASSERT_EQ(forced->status, RevertOutcome::Status::kReverted) << forced->message;
    EXPECT_EQ(forced->result.Restored, 600);
    EXPECT_EQ(support::queryValue(path_, "SELECT count(*) FROM actuals"), emptied);
    // The revert's own entries: one per row, in the reverse order of the batch's.
    AuditFilter of;
    of.changeSet = ctx.changeTag().changeSet;
    const Entries undone = read(of);
    ASSERT_EQ(undone.size(), 600u);
    EXPECT_EQ(undone.front().RowID, firstID + 599);
    EXPECT_EQ(undone.back().RowID, firstID);
    EXPECT_EQ(undone.front().Action, "revert");
    EXPECT_FALSE(undone.front().After.present);
  }
}

// A packed batch without a later change reverts at once, and the revert of that revert brings
// every row back as the batch left it.
TEST_F(AuditPackTest, APackedBatchRevertedAndBackAgain) {
  const std::int64_t batch = import(actualRows(300, 7.5));
  const auto imported = support::queryDatabase(path_, "SELECT * FROM actuals ORDER BY id");
  const AuditRepo repo(*db_);
  Context undo;
  auto r = repo.Revert(undo, batch, false);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ASSERT_EQ(r->status, RevertOutcome::Status::kReverted) << r->message;
  EXPECT_EQ(r->result.Restored, 300);
  EXPECT_EQ(support::queryValue(path_, "SELECT count(*) FROM actuals"), "0");
  auto back = repo.Revert(Context{}, undo.changeTag().changeSet, false);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  ASSERT_EQ(back->status, RevertOutcome::Status::kReverted) << back->message;
  EXPECT_EQ(support::queryDatabase(path_, "SELECT * FROM actuals ORDER BY id"), imported);
}

// A file the previous schema left, with entries one row each, migrates without a rewrite: its
// entries read back as they were, reverts of them work, and the next batch is numbered after
// them and stored packed.
TEST_F(AuditPackTest, AFileFromBeforePacksKeepsItsEntries) {
  // The previous schema's file: a single change and a batch written one row per entry (as the
  // previous release stored every entry), then the pack columns taken away again.
  const std::int64_t single = import(actualRows(1, 1));
  ASSERT_NO_FATAL_FAILURE(
      run("INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount) "
          "VALUES (2030, 1, 1, 1, 10), (2030, 2, 1, 1, 20), (2030, 3, 1, 1, 30)"));
  const Entries before = sinceStart();
  ASSERT_EQ(before.size(), 4u);
  db_.reset();
  {
    support::DatabaseFile file(path_);
    ASSERT_EQ(file.exec("DROP INDEX audit_pack; ALTER TABLE audit DROP COLUMN pack_to; "
                        "ALTER TABLE audit DROP COLUMN pack_from; ALTER TABLE audit DROP COLUMN "
                        "pack; PRAGMA user_version = 4"),
              "");
  }
  ASSERT_NO_FATAL_FAILURE(openStore());
  EXPECT_EQ(support::queryValue(path_, "PRAGMA user_version"),
            std::to_string(latestSchemaVersion()));
  EXPECT_EQ(texts(sinceStart()), texts(before));

  const std::int64_t rows = storedRows();
  const std::int64_t batch = import(actualRows(20, 2, 1));
  EXPECT_EQ(batch, before.back().ID + 1);
  EXPECT_EQ(storedRows(), rows + 1);
  const Entries after = sinceStart();
  ASSERT_EQ(after.size(), 24u);
  EXPECT_EQ(texts(Entries(after.begin(), after.begin() + 4)), texts(before));

  // The old entries' change sets revert as before: the three inserts of one statement.
  auto r = AuditRepo(*db_).Revert(Context{}, before[1].ChangeSet, false);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ASSERT_EQ(r->status, RevertOutcome::Status::kReverted) << r->message;
  EXPECT_EQ(r->result.Restored, 3);
  EXPECT_EQ(support::queryValue(path_, "SELECT count(*) FROM actuals WHERE fiscal_year = 2030"),
            "0");
  EXPECT_EQ(before[0].ChangeSet, single);
}

// A file whose packs the earlier version wrote (every image whole): the list reads the same
// entries, the check for later changes finds them, and a revert restores their before images.
TEST_F(AuditPackTest, PacksOfTheEarlierVersionReadAndRevertAsBefore) {
  const std::int64_t inserted = import(actualRows(300, 1));
  const std::int64_t updated = import(actualRows(300, 5));
  const Entries all = sinceStart();
  ASSERT_EQ(all.size(), 600u);
  db_.reset();
  {
    support::DatabaseFile file(path_);
    // The trail is append-only; the earlier version's bytes are put in its place as they would
    // have been written.
    int triggers = 1;
    sqlite3_db_config(file.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &triggers);
    ASSERT_EQ(triggers, 0);
    const std::vector<std::string> packs =
        file.rows("SELECT id, hex(pack) FROM audit WHERE pack IS NOT NULL ORDER BY id");
    ASSERT_GE(packs.size(), 2u);
    const std::string actions[3] = {"ingest", "replace", "delete"};
    for (const std::string& p : packs) {
      const std::int64_t id = std::stoll(p.substr(0, p.find('|')));
      const std::string hex = p.substr(p.find('|') + 1);
      std::string bytes;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
      ASSERT_EQ(bytes[1], '\x02');  // written as their changes
      std::string images;
      auto entries = decodePack(id, bytes, images);
      ASSERT_TRUE(entries.has_value()) << entries.error().text;
      std::vector<support::WholeImagesEntry> whole;
      for (const PackedEntry& e : *entries) {
        const int change = static_cast<int>(std::find(actions, actions + 3, e.action) - actions);
        whole.push_back({change, e.rowId, std::string(e.before), std::string(e.after)});
      }
      const std::string old = support::wholeImagesPack(actions, whole);
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(file.handle(), "UPDATE audit SET pack = ?1 WHERE id = ?2", -1,
                                   &stmt, nullptr),
                SQLITE_OK);
      sqlite3_bind_blob64(stmt, 1, old.data(), old.size(), SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 2, id);
      EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
      sqlite3_finalize(stmt);
    }
    EXPECT_EQ(file.scalar("SELECT count(*) FROM audit WHERE substr(pack, 2, 1) = x'02'"), "0");
  }
  ASSERT_NO_FATAL_FAILURE(openStore());
  EXPECT_EQ(texts(sinceStart()), texts(all));
  AuditFilter one;
  one.table = "actuals";
  one.rowId = all[150].RowID;
  EXPECT_EQ(texts(read(one)),
            textsWhere(all, [&](const model::AuditEntry& e) { return e.RowID == one.rowId; }));

  auto refused = AuditRepo(*db_).Revert(Context{}, inserted, false);
  ASSERT_TRUE(refused.has_value()) << refused.error().text;
  ASSERT_EQ(refused->status, RevertOutcome::Status::kLaterChanges);
  ASSERT_EQ(refused->conflicts.size(), 300u);
  EXPECT_EQ(refused->conflicts.front().ChangeSet, updated);
  auto r = AuditRepo(*db_).Revert(Context{}, updated, false);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ASSERT_EQ(r->status, RevertOutcome::Status::kReverted) << r->message;
  EXPECT_EQ(r->result.Restored, 300);
  EXPECT_EQ(support::queryValue(path_, "SELECT sum(amount) FROM actuals"),
            std::to_string(300 * 1 + 299 * 300 / 2) + ".0");
}

}  // namespace
}  // namespace vantrel::store
