// The reference lists and the single-record answers written as they are made: with a sink the
// parts the server would send, joined, are the answer a whole document gives; without one the
// answer is that document byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "handler/helpers.hpp"
#include "handler/reference_handler.hpp"
#include "json/writer.hpp"
#include "store/db.hpp"
#include "store/reference_repo.hpp"
#include "support/store_fixture.hpp"

// g++ 12 at -O3 warns falsely (-Wrestrict, GCC bug 105329) on "literal" + std::string.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace vantrel::handler {
namespace {

// Records the parts as the server's sink would send them; refuses from part `refuseFrom` on.
class FakeSink final : public http::BodySink {
 public:
  explicit FakeSink(std::size_t refuseFrom = std::numeric_limits<std::size_t>::max())
      : refuseFrom_(refuseFrom) {}

  bool write(std::string_view bytes) override {
    ++calls;
    if (calls > refuseFrom_) return false;
    parts.emplace_back(bytes);
    return true;
  }

  std::string joined() const {
    std::string all;
    for (const auto& p : parts) all += p;
    return all;
  }

  std::vector<std::string> parts;
  std::size_t calls = 0;

 private:
  std::size_t refuseFrom_;
};

// The largest part a sink may be handed: the flush size, one escaped piece of a text and a
// record's worth of short members.
constexpr std::size_t kPartLimit = http::Response::kFlushSize + 6 * json::kQuotePiece + 4096;

class ReferenceHandlerTest : public support::StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    repo_ = std::make_unique<store::ReferenceRepo>(*db_);
    handler_ = std::make_unique<ReferenceHandler>(*repo_);
  }

  // A department with a name of `size` bytes of '<', six bytes each once escaped.
  void addLongDepartment(std::string_view code, std::size_t size) {
    run("INSERT INTO departments (code, name) VALUES (?, ?)", {code, std::string(size, '<')});
  }

  // The answer as a whole document makes it: the records read as a list, then written.
  std::string wholeDepartments() {
    auto list = repo_->ListDepartments(Context{});
    EXPECT_TRUE(list) << list.error().text;
    http::Response w;
    writeJSON(w, 200, list ? *list : std::vector<model::Department>{});
    return w.body;
  }
  std::string wholeGLAccounts() {
    auto list = repo_->ListGLAccounts(Context{});
    EXPECT_TRUE(list) << list.error().text;
    http::Response w;
    writeJSON(w, 200, list ? *list : std::vector<model::GLAccount>{});
    return w.body;
  }

  http::Response list(bool departments, http::BodySink* sink) {
    http::Request r;
    http::Response w;
    if (sink != nullptr) w.attachSink(sink);
    if (departments) {
      handler_->ListDepartments(w, r);
    } else {
      handler_->ListGLAccounts(w, r);
    }
    return w;
  }

  std::unique_ptr<store::ReferenceRepo> repo_;
  std::unique_ptr<ReferenceHandler> handler_;
};

TEST_F(ReferenceHandlerTest, ListsStreamToTheBytesOfTheWholeDocument) {
  addLongDepartment("AAA", 3 << 20);
  addLongDepartment("MMM", json::kQuotePiece + 3);
  for (int i = 0; i < 50; ++i) {
    run("INSERT INTO departments (code, name, cost_center) VALUES (?, ?, 'cc\xe2\x80\xa8')",
        {"D" + std::to_string(100 + i), "Dept & Co \xff"});
  }
  run("INSERT INTO gl_accounts (code, description, type) VALUES ('9999', ?, 'opex')",
      {std::string(2 << 20, '>')});

  struct Case {
    const char* name;
    bool departments;
    std::string want;
  };
  const Case cases[] = {
      {"departments", true, wholeDepartments()},
      {"gl accounts", false, wholeGLAccounts()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.want.size(), 2 * http::Response::kFlushSize);
    ASSERT_TRUE(c.want.ends_with("]\n"));

    FakeSink sink;
    const http::Response w = list(c.departments, &sink);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_TRUE(w.streaming());
    EXPECT_FALSE(w.abandoned());
    EXPECT_GE(sink.parts.size(), 2u);
    EXPECT_EQ(sink.joined() + w.body, c.want);
    for (const auto& p : sink.parts) {
      EXPECT_GE(p.size(), http::Response::kFlushSize);
      EXPECT_LE(p.size(), kPartLimit);
    }
    EXPECT_LT(w.body.size(), kPartLimit);

    const http::Response whole = list(c.departments, nullptr);
    EXPECT_FALSE(whole.streaming());
    EXPECT_EQ(whole.body, c.want);
  }
}

TEST_F(ReferenceHandlerTest, SmallListIsOneUnsentBody) {
  FakeSink sink;
  const http::Response w = list(true, &sink);
  EXPECT_EQ(sink.calls, 0u);
  EXPECT_FALSE(w.streaming());
  EXPECT_EQ(w.body, wholeDepartments());
}

TEST_F(ReferenceHandlerTest, ListStopsOnceTheSinkRefuses) {
  for (int i = 0; i < 8; ++i) addLongDepartment("L" + std::to_string(i), 1 << 20);
  FakeSink sink(1);
  const http::Response w = list(true, &sink);
  EXPECT_EQ(sink.calls, 2u);  // the refused part is the last one offered
  EXPECT_EQ(sink.parts.size(), 1u);
  EXPECT_LT(w.body.size(), kPartLimit);
  EXPECT_TRUE(w.body.empty());
}

TEST_F(ReferenceHandlerTest, StoreErrorAnswers500BeforeAnyPartAndAbandonsAfter) {
  // A foreign writer's text in an integer column fails the scan of the last row.
  run("INSERT INTO departments (code, name, active) VALUES ('ZZZ', 'bad', 'yes')");
  const auto listed = repo_->ListDepartments(Context{});
  ASSERT_FALSE(listed);
  http::Response old;
  writeError(old, 500, "list departments: " + listed.error().text);

  FakeSink sink;
  const http::Response early = list(true, &sink);
  EXPECT_EQ(sink.calls, 0u);
  EXPECT_EQ(early.status, old.status);
  EXPECT_EQ(early.headers, old.headers);
  EXPECT_EQ(early.body, old.body);
  EXPECT_FALSE(early.abandoned());

  addLongDepartment("AAA", 1 << 20);
  FakeSink late;
  const http::Response w = list(true, &late);
  EXPECT_TRUE(w.streaming());
  EXPECT_TRUE(w.abandoned());
  EXPECT_EQ(w.status, 200);  // already sent; the client sees the body cut instead
  EXPECT_EQ(late.joined().find("error"), std::string::npos);

  db_->close();
  FakeSink closed;
  const http::Response gone = list(false, &closed);
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "{\"error\":\"list gl_accounts: sql: database is closed\"}\n");
}

constexpr model::Time at(int y) {
  using namespace std::chrono;
  return sys_days{year{y} / January / 1};
}

model::Budget budgetWithNotes(std::size_t notes) {
  model::Budget b;
  b.ID = 9;
  b.Version = "original";
  b.Amount = 12.5;
  b.Currency = "DKK";
  b.Notes = std::string(notes, '<');
  b.CreatedBy = "alice";
  b.CreatedAt = at(2026);
  b.UpdatedAt = at(2026);
  return b;
}

TEST(StreamJSON, RecordsStreamToWriteJSONsBytes) {
  model::Department d{4, "ENG", std::string(3 << 20, '<'), "c&c", true, "2026-01-01T00:00:00Z"};
  struct Case {
    const char* name;
    std::function<void(http::Response&)> stream;
    std::function<void(http::Response&)> whole;
  };
  const model::Budget b = budgetWithNotes(2 << 20);
  const model::Department small{1, "X", "y", "", false, ""};
  const Case cases[] = {
      {"department", [&](auto& w) { streamJSON(w, 201, d); },
       [&](auto& w) { writeJSON(w, 201, d); }},
      {"budget", [&](auto& w) { streamJSON(w, 200, b); }, [&](auto& w) { writeJSON(w, 200, b); }},
      {"small", [&](auto& w) { streamJSON(w, 201, small); },
       [&](auto& w) { writeJSON(w, 201, small); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response want;
    c.whole(want);

    http::Response unsent;
    c.stream(unsent);
    EXPECT_EQ(unsent.status, want.status);
    EXPECT_EQ(unsent.headers, want.headers);
    EXPECT_EQ(unsent.body, want.body);

    FakeSink sink;
    http::Response w;
    w.attachSink(&sink);
    c.stream(w);
    EXPECT_EQ(w.status, want.status);
    EXPECT_EQ(sink.joined() + w.body, want.body);
    for (const auto& p : sink.parts) EXPECT_LE(p.size(), kPartLimit);
    EXPECT_EQ(w.streaming(), want.body.size() > kPartLimit);
  }
}

TEST(StreamJSON, UnwritableValueAnswers500UnlessPartsWereSent) {
  // The year is written after the notes: with short notes nothing has been sent yet.
  model::Budget b = budgetWithNotes(10);
  b.UpdatedAt = at(10000);
  http::Response want;
  writeJSON(want, 200, b);
  ASSERT_EQ(want.status, 500);

  FakeSink sink;
  http::Response w;
  w.attachSink(&sink);
  streamJSON(w, 200, b);
  EXPECT_EQ(sink.calls, 0u);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, want.body);
  EXPECT_FALSE(w.abandoned());

  b.Notes = std::string(2 << 20, '<');
  FakeSink late;
  http::Response cut;
  cut.attachSink(&late);
  streamJSON(cut, 200, b);
  EXPECT_GT(late.calls, 0u);
  EXPECT_TRUE(cut.abandoned());
}

}  // namespace
}  // namespace vantrel::handler
