/*
 * Runs ReferenceRepo against the store that the fixture opens, mixing raw SQL with repository
 * calls so that each side checks the other. Rows planted by SQL are read back through the list
 * methods, and records sent through the create methods are compared with what the tables then
 * hold. The cases depend on seeded rows, among them department ENG and account 4000, and on which
 * insert the connection ran last, so the order of statements within a test matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "store/db.hpp"
#include "store/reference_repo.hpp"
#include "support/store_fixture.hpp"

// g++ 12 at -O3 warns falsely (-Wrestrict, GCC bug 105329) on "literal" + std::string.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace vantrel::store {
namespace {

class ReferenceRepoTest : public support::StoreTest {
 protected:
  void SetUp() override {
    // The base SetUp has to come first because the repository is built on db_. A fatal failure
    // inside it returns only from that function, so the macro is what stops this one before db_ is
    // dereferenced.
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    repo_ = std::make_unique<ReferenceRepo>(*db_);
  }

  // Searches the full list for the code. ASSERT macros need a void function, so a missing code is
  // recorded as a non-fatal failure and a default record comes back; the calling test carries on
  // with it.
  model::Department listedDepartment(std::string_view code) {
    auto list = repo_->ListDepartments(ctx_);
    EXPECT_TRUE(list) << list.error().text;
    if (list) {
      for (const auto& d : *list) {
        if (d.Code == code) return d;
      }
    }
    ADD_FAILURE() << "no department " << code;
    return {};
  }

  Context ctx_;
  std::unique_ptr<ReferenceRepo> repo_;
};

// Rows written by another program may hold any integer in a flag column; only 1 means true.
TEST_F(ReferenceRepoTest, FlagIsTrueOnlyForStoredOne) {
  struct Case {
    std::int64_t stored;
    bool want;
  };
  const Case cases[] = {{1, true}, {0, false}, {2, false}, {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each case gets its own code, such as F2 or F-1, so rows from earlier rounds stay in the
    // tables without clashing.
    const std::string code = "F" + std::to_string(c.stored);
    run("INSERT INTO departments (code, name, active) VALUES (?, 'n', ?)", {code, c.stored});
    run("INSERT INTO gl_accounts (code, description, type, favour_high, active) "
        "VALUES (?, 'd', 'opex', ?, ?)",
        {code, c.stored, c.stored});

    EXPECT_EQ(listedDepartment(code).Active, c.want);

    auto accounts = repo_->ListGLAccounts(ctx_);
    ASSERT_TRUE(accounts) << accounts.error().text;
    // Without this flag, an account missing from the list would skip both checks and the test
    // would pass.
    bool found = false;
    for (const auto& a : *accounts) {
      if (a.Code != code) continue;
      found = true;
      EXPECT_EQ(a.FavourHigh, c.want);
      EXPECT_EQ(a.Active, c.want);
    }
    EXPECT_TRUE(found);
  }
}

// The connection that runs an upsert has usually just inserted into some table; that insert's
// row id must never be taken for the id of a row the upsert merely updated.
TEST_F(ReferenceRepoTest, UpsertOfExistingCodeAfterUnrelatedInsertReadsRowBack) {
  const model::Department eng = listedDepartment("ENG");
  ASSERT_NE(eng.ID, 0);

  run("INSERT INTO gl_accounts (code, description, type) VALUES ('9000', 'x', 'capex')");
  auto upsert = db_->exec(ctx_,
                          "INSERT INTO departments (code, name, cost_center, active) "
                          "VALUES ('ENG', 'Engineering', 'CC-100', 1) ON CONFLICT(code) DO "
                          "UPDATE SET name = excluded.name",
                          {});
  ASSERT_TRUE(upsert) << upsert.error().text;
  // SQLite leaves the connection's last row id alone when ON CONFLICT takes the update path, so it
  // still belongs to account 9000 here; exec has to answer 0 instead.
  EXPECT_EQ(upsert->lastInsertId, 0);

  run("INSERT INTO gl_accounts (code, description, type) VALUES ('9001', 'x', 'capex')");
  model::Department in;
  // The ID and CreatedAt sent here are decoys: for an existing code both must come from the stored
  // row.
  in.ID = 777;
  in.Code = "ENG";
  in.Name = "R&D";
  in.CostCenter = "CC-900";
  in.Active = false;
  in.CreatedAt = "sent by the client";
  auto got = repo_->CreateDepartment(ctx_, in);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->ID, eng.ID);
  EXPECT_EQ(got->Name, "R&D");
  EXPECT_EQ(got->CostCenter, "CC-900");
  EXPECT_FALSE(got->Active);
  EXPECT_EQ(got->CreatedAt, eng.CreatedAt);

  // The same trap the other way round: a department insert now precedes the account upsert.
  run("INSERT INTO departments (code, name) VALUES ('OTHER', 'x')");
  model::GLAccount acc;
  acc.Code = "4000";
  acc.Description = "Licence Revenue";
  acc.Type = "revenue";
  acc.FavourHigh = false;
  acc.Active = true;
  auto gotAcc = repo_->CreateGLAccount(ctx_, acc);
  ASSERT_TRUE(gotAcc) << gotAcc.error().text;
  EXPECT_EQ(gotAcc->ID, 1);  // the first seeded account
  EXPECT_EQ(gotAcc->Description, "Licence Revenue");
  EXPECT_FALSE(gotAcc->FavourHigh);
}

TEST_F(ReferenceRepoTest, NewCodeAnswersCallersRecordWithNewId) {
  run("INSERT INTO gl_accounts (code, description, type) VALUES ('9000', 'x', 'capex')");
  model::Department in;
  in.Code = "OPS";
  in.Name = "Operations";
  in.Active = false;
  in.CreatedAt = "as sent";
  auto got = repo_->CreateDepartment(ctx_, in);
  ASSERT_TRUE(got) << got.error().text;

  const model::Department stored = listedDepartment("OPS");
  EXPECT_EQ(got->ID, stored.ID);
  // For a new code the answer is the caller's record with the ID filled in, so its CreatedAt
  // differs from the one stored.
  EXPECT_EQ(got->CreatedAt, "as sent");
  EXPECT_FALSE(got->Active);
  EXPECT_NE(stored.CreatedAt, "as sent");
  // The stored time varies from run to run, so only its length is compared, 20 characters.
  EXPECT_EQ(stored.CreatedAt.size(), std::string("2026-01-01T00:00:00Z").size());
}

TEST_F(ReferenceRepoTest, ErrorsCarryTheirStepOrComeBare) {
  model::GLAccount bad;
  bad.Code = "7000";
  bad.Description = "x";
  // The CHECK compares case-sensitively, so the capital R is enough to have the row refused.
  bad.Type = "Revenue";
  auto upsert = repo_->CreateGLAccount(ctx_, bad);
  ASSERT_FALSE(upsert);
  EXPECT_EQ(upsert.error().text,
            "upsert gl_account: constraint failed: CHECK constraint failed: type IN "
            "('revenue','cogs','opex','capex','headcount') (275)");

  const model::Department eng = listedDepartment("ENG");
  // One budget line refers to both ENG and account 1, so it blocks both deletes below.
  run("INSERT INTO budgets (fiscal_year, fiscal_period, department_id, gl_account_id, amount, "
      "created_by) VALUES (2026, 1, ?, 1, 10, 't')",
      {eng.ID});
  const std::string fk = "constraint failed: FOREIGN KEY constraint failed (787)";
  auto delDept = repo_->DeleteDepartment(ctx_, eng.ID);
  ASSERT_FALSE(delDept);
  EXPECT_EQ(delDept.error().text, fk);
  auto delAcc = repo_->DeleteGLAccount(ctx_, 1);
  ASSERT_FALSE(delAcc);
  EXPECT_EQ(delAcc.error().text, fk);
  EXPECT_EQ(listedDepartment("ENG").ID, eng.ID);

  // Deleting an id that matches no row counts as success.
  EXPECT_TRUE(repo_->DeleteDepartment(ctx_, 999999));
}

}  // namespace
}  // namespace vantrel::store
