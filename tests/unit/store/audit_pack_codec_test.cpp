// The codec of packed audit entries: every image written reads back byte for byte, whatever its
// values, its neighbours and its form; packs of the earlier version read as they were; cut or
// damaged packs are refused without reading past their bytes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "store/audit_pack.hpp"
#include "store/audit_trail.hpp"
#include "support/whole_images_pack.hpp"

namespace vantrel::store {
namespace {

using Written = support::WholeImagesEntry;
using support::wholeImagesPack;

const std::string kActions[3] = {"ingest", "replace", "delete"};

std::string packOf(const std::vector<Written>& entries) {
  std::string bytes;
  PackWriter w(bytes, kActions, entries.size());
  for (const Written& e : entries) w.add(e.change, e.rowId, e.before, e.after);
  return bytes;
}

// Decodes `bytes` as pack `lastId` and checks every entry against `entries`.
void expectReadBack(std::int64_t lastId, const std::string& bytes,
                    const std::vector<Written>& entries) {
  std::string images;
  auto got = decodePack(lastId, bytes, images);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  ASSERT_EQ(got->size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PackedEntry& g = (*got)[i];
    const Written& w = entries[i];
    EXPECT_EQ(g.id, lastId - static_cast<std::int64_t>(entries.size() - 1 - i)) << i;
    EXPECT_EQ(g.action, kActions[w.change]) << i;
    EXPECT_EQ(g.rowId, w.rowId) << i;
    EXPECT_EQ(g.before, w.before) << i;
    EXPECT_EQ(g.after, w.after) << i;
  }
}

// Values at the edges of each kind a column holds.
std::vector<Cell> edgeValues() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Cell> out = {Cell{}};
  for (std::int64_t v :
       {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{63}, std::int64_t{64},
        std::int64_t{-65}, std::int64_t{2026}, std::int64_t{1} << 35,
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    out.push_back(integerCell(v));
  }
  for (double v : {0.0,
                   -0.0,
                   0.01,
                   -0.01,
                   0.1,
                   0.3,
                   1234.56,
                   -98765.43,
                   1.005,
                   2.675,
                   1.0 / 3.0,
                   99999999999.99,
                   1e13 - 0.01,
                   1e13,
                   -1e13,
                   1e300,
                   5e-324,
                   std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(),
                   nan,
                   -nan,
                   std::bit_cast<double>(std::uint64_t{0x7ff8000000000123})}) {
    out.push_back(realCell(v));
  }
  static const std::string kTexts[] = {"",
                                       "DKK",
                                       "2026-03-31T12:00:00.000Z",
                                       std::string("a\0b", 3),
                                       "\xc3\xa6\xc3\xb8\xc3\xa5 \xe2\x82\xac",
                                       std::string(300, 'x')};
  for (const std::string& t : kTexts) out.push_back(textCell(t));
  return out;
}

// Images of every audited table whose values are drawn from the edge values, near copies of
// each other (as a batch's rows are) or not; each image written as the trail writes it.
TEST(AuditPackCodec, EveryImageReadsBackByteForByte) {
  const std::vector<Cell> values = edgeValues();
  std::mt19937 random(20261221);
  const std::span<const AuditedTable> tables = auditedTables();
  for (const AuditedTable& table : tables) {
    SCOPED_TRACE(std::string(table.name));
    const std::size_t n = table.columns.size();
    std::vector<Cell> row(n);
    auto imageOf = [&](std::int64_t rowId, int changes) {
      for (std::size_t c = 0; c < n; ++c) {
        if (changes < 0 || random() % n < static_cast<unsigned>(changes)) {
          row[c] = values[random() % values.size()];
        }
      }
      if (random() % 3 == 0) row[0] = integerCell(rowId);
      std::string image;
      appendRowImage(image, table, row);
      return image;
    };
    std::vector<Written> entries;
    std::int64_t rowId = 0;
    for (int i = 0; i < 600; ++i) {
      const int change = static_cast<int>(random() % 3);
      // Mostly the next row; now and then far back or an edge of the range. The steps wrap
      // around the range as the pack's differences do (no signed overflow past its edges).
      const unsigned jump = random() % 10;
      const auto step = [rowId](std::uint64_t by) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(rowId) + by);
      };
      rowId = jump == 0   ? std::numeric_limits<std::int64_t>::min()
              : jump == 1 ? std::numeric_limits<std::int64_t>::max()
              : jump == 2 ? step(-std::uint64_t{5000})
                          : step(1);
      const int changes = i % 50 == 0 ? -1 : static_cast<int>(random() % 3);
      Written e{change, rowId, "", ""};
      if (change != 0) e.before = imageOf(rowId, changes);
      if (change != 2) e.after = imageOf(rowId, change == 1 ? 1 : changes);
      entries.push_back(std::move(e));
    }
    ASSERT_NO_FATAL_FAILURE(expectReadBack(5000, packOf(entries), entries));
  }
}

// Images of other forms (kept as they are: the named form, another table's, an older column
// list, bytes of no form), one whose varint is longer than it needs, and entries with neither
// image, among images written in values: each reads back byte for byte.
TEST(AuditPackCodec, ImagesOfOtherFormsReadBackAsTheyAre) {
  const AuditedTable& actuals = *findAuditedTable("actuals");
  const AuditedTable& budgets = *findAuditedTable("budgets");
  auto image = [](const AuditedTable& t, std::int64_t id, double amount) {
    std::vector<Cell> row(t.columns.size(), textCell("DKK"));
    row[0] = integerCell(id);
    row[1] = integerCell(2026);
    row[5] = realCell(amount);
    std::string out;
    appendRowImage(out, t, row);
    return out;
  };
  std::string olderColumns = image(actuals, 3, 1);
  olderColumns[2] = '\x00';
  std::string padded = image(actuals, 3, 1);  // a varint with a needless zero group
  ASSERT_EQ(padded[4], '\x06');
  padded.replace(4, 1, std::string("\x86\x00", 2));
  const std::string named = std::string("R\x02id\x01", 5) + std::string(8, '\x07');
  const std::vector<Written> entries = {
      {0, 1, "", image(actuals, 1, 10.5)},
      {1, 2, named, image(actuals, 2, 11)},
      {1, 3, image(actuals, 3, 12), image(budgets, 3, 12)},
      {2, 4, olderColumns, ""},
      {0, 5, "", "b"},
      {2, 6, padded, ""},
      {1, 7, "", ""},
      {1, 8, image(actuals, 8, 12), image(actuals, 8, 13)},
  };
  ASSERT_NO_FATAL_FAILURE(expectReadBack(100, packOf(entries), entries));

  // A pack whose images are all of other forms names no table.
  const std::vector<Written> others = {{1, 9, named, "x"}, {2, 10, "y", ""}};
  ASSERT_NO_FATAL_FAILURE(expectReadBack(100, packOf(others), others));
}

// A batch's images take a small part of their whole size: the shared values are written once,
// an update's after image holds only what changed.
TEST(AuditPackCodec, ABatchsImagesAreWrittenAsTheirChanges) {
  const AuditedTable& budgets = *findAuditedTable("budgets");
  std::vector<Written> entries;
  std::size_t whole = 0;
  for (std::int64_t id = 1000; id < 1256; ++id) {
    std::vector<Cell> row = {integerCell(id),
                             integerCell(2026),
                             integerCell(3),
                             textCell("original"),
                             integerCell(id / 100),
                             integerCell(id % 100 + 7),
                             realCell(id * 1.25),
                             textCell("DKK"),
                             textCell("load seed"),
                             textCell("bench"),
                             textCell("2026-03-31T12:00:00.000Z"),
                             textCell("2026-03-31T12:00:00.000Z")};
    Written e{1, id, "", ""};
    appendRowImage(e.before, budgets, row);
    row[6] = realCell(id * 1.5);
    row[11] = textCell("2026-04-30T08:00:00.000Z");
    appendRowImage(e.after, budgets, row);
    whole += e.before.size() + e.after.size();
    entries.push_back(std::move(e));
  }
  const std::string bytes = packOf(entries);
  ASSERT_NO_FATAL_FAILURE(expectReadBack(2000, bytes, entries));
  // Per entry: the head, the row id and, in each image, its mask, the id, the account and the
  // amount; the department now and then, the new time once.
  EXPECT_LT(bytes.size(), entries.size() * 20) << whole / entries.size();
}

// Packs the earlier version wrote read as they were.
TEST(AuditPackCodec, PacksOfTheEarlierVersionRead) {
  const AuditedTable& actuals = *findAuditedTable("actuals");
  std::vector<Cell> row(actuals.columns.size(), textCell("DKK"));
  row[0] = integerCell(7);
  std::string image;
  appendRowImage(image, actuals, row);
  const std::vector<Written> entries = {
      {0, 7, "", image},
      {1, -2, "b", "a"},
      {2, std::numeric_limits<std::int64_t>::max(), std::string(300, 'x'), ""},
  };
  ASSERT_NO_FATAL_FAILURE(expectReadBack(12, wholeImagesPack(kActions, entries), entries));
}

// Every cut of a pack of either version and bytes past its end are refused; so are the
// damages a reader could be misled by; any byte changed reads or is refused without a crash.
TEST(AuditPackCodec, CutOrDamagedPacksAreRefused) {
  const AuditedTable& actuals = *findAuditedTable("actuals");
  std::vector<std::string> images;
  for (std::int64_t id = 40; id < 44; ++id) {
    std::vector<Cell> row = {integerCell(id), integerCell(2026), integerCell(3),
                             integerCell(1),  integerCell(id),   realCell(id + 0.25),
                             textCell("DKK"), textCell("erp"),   textCell("2026-03-31")};
    images.emplace_back();
    appendRowImage(images.back(), actuals, row);
  }
  const std::vector<Written> entries = {{0, 40, "", images[0]},
                                        {1, 41, images[1], images[2]},
                                        {2, 43, images[3], ""},
                                        {0, 44, "", "raw"}};
  const std::string packs[] = {packOf(entries), wholeImagesPack(kActions, entries)};
  for (const std::string& bytes : packs) {
    std::string scratch;
    ASSERT_TRUE(decodePack(12, bytes, scratch).has_value());
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_FALSE(decodePack(12, bytes.substr(0, cut), scratch).has_value()) << cut;
    }
    EXPECT_FALSE(decodePack(12, bytes + "x", scratch).has_value());
    EXPECT_FALSE(decodePack(3, bytes, scratch).has_value());  // fewer ids below it than entries
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
        (void)decodePack(12, damaged, scratch);
      }
    }
  }

  // The places of the new version's header and first entry (see audit_pack.hpp).
  const std::string& bytes = packs[0];
  const std::size_t table = 2 + 7 + 8 + 7 + 1, columns = table + 1, head = columns + 1;
  ASSERT_EQ(bytes[table], '\x03');  // actuals
  const struct {
    const char* what;
    std::size_t at;
    char value;
  } damages[] = {
      {"the tag", 0, 'Q'},
      {"an unknown version", 1, '\x03'},
      {"an unknown table", table, '\x05'},
      {"no table while images are in values", table, '\xff'},
      {"another column list", columns, '\x02'},
      {"an unknown change", head, '\x0b'},
      {"unknown head bits", head, '\x18'},
      {"a mask past the table's columns", head + 3, '\x0f'},
      {"an unknown kind of value", head + 4, '\x07'},
  };
  for (const auto& d : damages) {
    std::string damaged = bytes;
    damaged[d.at] = d.value;
    std::string scratch;
    EXPECT_FALSE(decodePack(12, damaged, scratch).has_value()) << d.what;
  }
}

}  // namespace
}  // namespace vantrel::store
