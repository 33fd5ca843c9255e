/*
 * The request and response helpers are called directly on hand-built values, without a server. The
 * tests cover both directions: reading a path id or a JSON body from a request, and writing a
 * document or an error to a response. Bad input comes back as an error with a kind, while a value
 * that cannot be written turns the response itself into a 500.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "handler/helpers.hpp"

namespace vantrel::handler {
namespace {

// Puts the text into the path parameters unchanged, so a test can pass bytes such as a space or a
// NUL without any URL decoding.
http::Request withID(std::string value) {
  http::Request r;
  r.params.emplace_back("id", std::move(value));
  return r;
}

TEST(PathID, SignedDecimalIntegersOnly) {
  struct Case {
    std::string in;
    std::int64_t want;
  };
  // Both ends of the 64-bit range must be read. The minimum has no positive counterpart, so
  // parsing the digits as a positive int64 and then negating would fail. The 27-digit case is
  // still 42, so length alone must not count as overflow.
  const Case good[] = {
      {"42", 42},
      {"+42", 42},
      {"042", 42},
      {"-7", -7},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"000000000000000000000000042", 42},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.in);
    const auto got = pathID(withID(c.in), "id");
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
  // The whole text has to be a number, so trailing characters are refused, even the NUL in the
  // last case. The \xef\xbc pairs spell full-width 4 and 2: Unicode digits that are not ASCII. The
  // two longest values lie one step outside the range.
  const std::string bad[] = {"",
                             "42 ",
                             " 42",
                             "4_2",
                             "4.2",
                             "x42",
                             "0x2a",
                             "+",
                             "-",
                             "+-4",
                             "--4",
                             "4e2",
                             "\xef\xbc\x94\xef\xbc\x92",
                             "9223372036854775808",
                             "-9223372036854775809",
                             std::string("4\0", 2)};
  for (const auto& in : bad) {
    SCOPED_TRACE(in);
    const auto got = pathID(withID(in), "id");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrorKind::kParse));
  }
  EXPECT_FALSE(pathID(withID("42"), "code"));  // no wildcard of that name reads as empty
}

// Every Content-Type header, compared without regard to case, as the server would send them.
std::vector<std::string> contentTypes(const http::Response& w) {
  std::vector<std::string> out;
  for (const auto& [name, value] : w.headers) {
    if (equalsIgnoreCaseAscii(name, "content-type")) out.push_back(value);
  }
  return out;
}

TEST(WriteJSON, OneContentTypeStatusAndDocumentWithLineFeed) {
  http::Response w;
  // A content type is already set, under a lower-case name. writeJSON must replace it; adding its
  // own beside it would send two.
  w.headers.emplace_back("content-type", "text/plain");
  model::Department d;
  d.ID = 3;
  d.Code = "ENG";
  d.Name = "R&D";
  writeJSON(w, 201, d);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(contentTypes(w), std::vector<std::string>{"application/json"});
  EXPECT_EQ(w.body, R"({"id":3,"code":"ENG","name":"R\u0026D","cost_center":"","active":false,)"
                    R"("created_at":""})"
                    "\n");

  http::Response list;
  writeJSON(list, 200, std::vector<model::GLAccount>{});
  // A list without elements is written as [] and not as null, so clients can loop over it without
  // a special case.
  EXPECT_EQ(list.body, "[]\n");
}

TEST(WriteJSON, UnwritableValueAnswers500WithAnErrorBody) {
  http::Response w;
  model::VarianceReport rep;
  rep.TotalBudget = std::numeric_limits<double>::infinity();
  // The call asks for 200 but the answer is 500, so the status cannot be final until encoding has
  // succeeded. The body holds only the error, with no part of the report before it.
  writeJSON(w, 200, rep);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(contentTypes(w), std::vector<std::string>{"application/json"});
  EXPECT_EQ(w.body, "{\"error\":\"encode response: number is not finite (+Inf)\"}\n");
}

TEST(WriteError, ErrorBodyEscapesTheMessage) {
  http::Response w;
  writeError(w, 500, R"(create budget: "x" <y> & z)");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(contentTypes(w), std::vector<std::string>{"application/json"});
  EXPECT_EQ(w.body, R"({"error":"create budget: \"x\" \u003cy\u003e \u0026 z"})"
                    "\n");
}

TEST(DecodeBody, ReadsOnlyTheBody) {
  http::Request r;
  // Neither header may influence decoding: the type is not JSON and the length of 1 is far too
  // short. The text after the first JSON value is ignored as well.
  r.headers.emplace_back("Content-Type", "text/plain");
  r.headers.emplace_back("Content-Length", "1");
  r.body = R"({"code":"ENG","name":"Engineering"} and more)";
  const auto d = decodeBody<model::Department>(r);
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->Code, "ENG");
  EXPECT_EQ(d->Name, "Engineering");

  // An empty body is a decode error, not a request with all fields at their defaults.
  r.body.clear();
  const auto empty = decodeBody<model::CreateBudgetRequest>(r);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(ErrorKind::kDecode));
}

}  // namespace
}  // namespace vantrel::handler
