// The audited tables and their row images: the compact form written for each change and
// both forms read back (see audit_trail.hpp).

#include "store/audit_trail.hpp"

#include <bit>
#include <cstring>
#include <string>

#include "store/byte_reader.hpp"

namespace vantrel::store {
namespace {

// Turns the rows of five fixed tables into byte strings and reads them back. A written image is a
// tag, the table's position in kTables, a column-set version and then one kind byte and payload
// per column; no column names are stored, so the lists here are the only key to those bytes.
// Writing starts from a table entry and its cells, while reading branches on the first byte to one
// of two decoders. A third path splits an image into per-column slices without decoding the
// values.
constexpr AuditColumn kDepartmentColumns[] = {
    {"id"}, {"code"}, {"name"}, {"cost_center"}, {"active"}, {"created_at"},
};
constexpr AuditColumn kGLAccountColumns[] = {
    {"id"}, {"code"}, {"description"}, {"type"}, {"favour_high"}, {"active"},
};
constexpr AuditColumn kBudgetColumns[] = {
    {"id"},         {"fiscal_year"},   {"fiscal_period"},
    {"version"},    {"department_id"}, {"gl_account_id"},
    {"amount"},     {"currency"},      {"notes"},
    {"created_by"}, {"created_at"},    {"updated_at"},
};
constexpr AuditColumn kActualColumns[] = {
    {"id"},     {"fiscal_year"}, {"fiscal_period"}, {"department_id"}, {"gl_account_id"},
    {"amount"}, {"currency"},    {"source"},        {"ingested_at"},
};
constexpr AuditColumn kLockColumns[] = {
    {"id"}, {"fiscal_year"}, {"fiscal_period"}, {"version", true}, {"locked_at"}, {"locked_by"},
};

// An entry's position here is the table byte of each compact image, so moving an entry would make
// stored images decode under another table's column names. Column order within a list matters in
// the same way.
constexpr AuditedTable kTables[] = {
    {"departments", kDepartmentColumns, "upsert", "upsert", "delete"},
    {"gl_accounts", kGLAccountColumns, "upsert", "upsert", "delete"},
    {"budgets", kBudgetColumns, "create", "update", "delete"},
    {"actuals", kActualColumns, "ingest", "replace", "delete"},
    {"period_locks", kLockColumns, "lock", "update", "unlock"},
};

// The tags of the two forms of an image (see audit_trail.hpp); images are written compact.
constexpr char kNamedTag = 'R';
constexpr char kCompactTag = kCompactImageTag;
// Both compact readers refuse an image whose version byte differs, because its values could not be
// matched to the current column lists.
constexpr unsigned char kColumnsVersion = kImageColumns;
// These numbers are stored in the images, so changing one changes how existing bytes read.
enum : unsigned char { kNullValue = 0, kIntegerValue = 1, kRealValue = 2, kTextValue = 3 };

// Reads an image of the named form ('R' already read).
Result<model::RowImage> decodeNamed(ByteReader& in) {
  model::RowImage image;
  image.present = true;
  auto bad = [] { return fail("unreadable row image"); };
  while (!in.done()) {
    unsigned char nameSize = 0, kind = 0;
    std::string name;
    if (!in.byte(nameSize) || !in.text(nameSize, name) || !in.byte(kind)) return bad();
    model::RowImage::Value value;
    std::uint64_t n = 0;
    switch (kind) {
      case kNullValue:
        break;
      case kIntegerValue:
        if (!in.u64(n)) return bad();
        value = static_cast<std::int64_t>(n);
        break;
      case kRealValue:
        if (!in.u64(n)) return bad();
        value = std::bit_cast<double>(n);
        break;
      case kTextValue: {
        std::string text;
        if (!in.u64(n) || !in.text(n, text)) return bad();
        value = std::move(text);
        break;
      }
      default:
        return bad();
    }
    image.columns.emplace_back(std::move(name), std::move(value));
  }
  return image;
}

// Reads an image of the compact form ('V' already read).
Result<model::RowImage> decodeCompact(ByteReader& in) {
  auto bad = [] { return fail("unreadable row image"); };
  unsigned char table = 0, version = 0;
  // The range check has to come before kTables is indexed with a byte taken from the image.
  if (!in.byte(table) || !in.byte(version) || table >= std::size(kTables) ||
      version != kColumnsVersion) {
    return bad();
  }
  model::RowImage image;
  image.present = true;
  image.columns.reserve(kTables[table].columns.size());
  for (const AuditColumn& column : kTables[table].columns) {
    unsigned char kind = 0;
    if (!in.byte(kind)) return bad();
    model::RowImage::Value value;
    std::uint64_t n = 0;
    switch (kind) {
      case kNullValue:
        break;
      case kIntegerValue:
        if (!in.varint(n)) return bad();
        // The low bit holds the sign: 5 gives 2 ^ ~0 = -3, and 6 gives 3 ^ 0 = 3.
        value = static_cast<std::int64_t>((n >> 1) ^ (0 - (n & 1)));  // zigzag
        break;
      case kRealValue:
        if (!in.u64(n)) return bad();
        value = std::bit_cast<double>(n);
        break;
      case kTextValue: {
        std::string text;
        if (!in.varint(n) || !in.text(n, text)) return bad();
        value = std::move(text);
        break;
      }
      default:
        return bad();
    }
    image.columns.emplace_back(std::string(column.name), std::move(value));
  }
  // Bytes left after the last column mean the image does not fit this table's list, so it is
  // refused whole.
  if (!in.done()) return bad();
  return image;
}

}  // namespace

std::span<const AuditedTable> auditedTables() {
  return kTables;
}

// The pointer is to the static entry itself, which appendRowImage can then match by address; an
// unknown name gives null.
const AuditedTable* findAuditedTable(std::string_view name) {
  for (const AuditedTable& t : kTables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Each slice keeps its kind byte and encoded payload, and points into `bytes`, which must outlive
// it. `columns` may be longer than the table needs, and the surplus is left alone. On false,
// `table` and some slices may already have been set, so neither should be used.
bool rowImageColumns(std::string_view bytes, std::size_t& table,
                     std::span<std::string_view> columns) {
  if (bytes.size() < 3 || bytes[0] != kCompactTag) return false;
  ByteReader in(bytes.substr(3));
  const auto index = static_cast<unsigned char>(bytes[1]);
  if (index >= std::size(kTables) || static_cast<unsigned char>(bytes[2]) != kColumnsVersion ||
      kTables[index].columns.size() > columns.size()) {
    return false;
  }
  table = index;
  const char* at = bytes.data() + 3;
  for (std::size_t i = 0; i < kTables[index].columns.size(); ++i) {
    unsigned char kind = 0;
    std::uint64_t n = 0;
    std::string_view skipped;
    if (!in.byte(kind)) return false;
    switch (kind) {
      case kNullValue:
        break;
      case kIntegerValue:
        if (!in.varint(n)) return false;
        break;
      case kRealValue:
        if (!in.u64(n)) return false;
        break;
      case kTextValue:
        if (!in.varint(n) || !in.view(n, skipped)) return false;
        break;
      default:
        return false;
    }
    // The reader starts after the three header bytes, so its offset is shifted by 3 to point into
    // `bytes`.
    const char* end = bytes.data() + 3 + in.at();
    columns[i] = std::string_view(at, static_cast<std::size_t>(end - at));
    at = end;
  }
  return in.done();
}

Result<model::RowImage> decodeRowImage(std::string_view bytes) {
  // An empty string is no row rather than a damaged one: it succeeds with a default image, whereas
  // both decoders mark theirs present.
  if (bytes.empty()) return model::RowImage{};
  ByteReader in(bytes.substr(1));
  if (bytes.front() == kCompactTag) return decodeCompact(in);
  if (bytes.front() == kNamedTag) return decodeNamed(in);
  return fail("unreadable row image");
}

// Appends after whatever `out` already holds. Missing trailing values are written from a default
// Cell and surplus ones are ignored. No text cell may view into `out`, since the resize can move
// its buffer.
void appendRowImage(std::string& out, const AuditedTable& table, std::span<const Cell> values) {
  std::size_t index = 0;
  // The tables' own entries, as a rule: found by address before any name is compared.
  while (index < std::size(kTables) && &kTables[index] != &table) ++index;
  // An entry that is a copy has another address, so it is looked up by name instead.
  if (index == std::size(kTables)) {
    index = 0;
    while (index < std::size(kTables) && kTables[index].name != table.name) ++index;
  }
  // The most the image can take (a varint takes at most 10 bytes); written through a pointer
  // and cut to its size after.
  std::size_t size = 3;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    // One kind byte plus ten covers an integer, a text length or the eight bytes of a real; text
    // bytes come on top. A period_locks row has six columns, so it reserves 3 + 66 bytes plus its
    // text.
    size += 1 + 10;
    if (i < values.size() && values[i].kind == Cell::Kind::kText) size += values[i].text.size();
  }
  const std::size_t start = out.size();
  out.resize(start + size);
  char* at = out.data() + start;
  auto varint = [&at](std::uint64_t v) {
    // Seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes AC
    // 02.
    while (v >= 0x80) {
      *at++ = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    *at++ = static_cast<char>(v);
  };
  *at++ = kCompactTag;
  *at++ = static_cast<char>(index);
  *at++ = static_cast<char>(kColumnsVersion);
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const Cell none;
    const Cell& v = i < values.size() ? values[i] : none;
    switch (v.kind) {
      case Cell::Kind::kInteger: {
        const auto n = static_cast<std::uint64_t>(v.integer);
        *at++ = static_cast<char>(kIntegerValue);
        // For -3 the shift gives ...FA and the mask is all ones, so 5 is written in one byte;
        // without this a negative number would take ten.
        varint((n << 1) ^ (0 - (n >> 63)));  // zigzag: small of either sign
        break;
      }
      case Cell::Kind::kReal: {
        *at++ = static_cast<char>(kRealValue);
        const auto bits = std::bit_cast<std::uint64_t>(v.real);
        // Lowest byte first whatever the machine's own order, so 1.0 ends in F0 3F.
        for (int b = 0; b < 8; ++b) *at++ = static_cast<char>((bits >> (8 * b)) & 0xff);
        break;
      }
      case Cell::Kind::kText:
        *at++ = static_cast<char>(kTextValue);
        varint(v.text.size());
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!v.text.empty()) std::memcpy(at, v.text.data(), v.text.size());
        at += v.text.size();
        break;
      case Cell::Kind::kNull:
        *at++ = static_cast<char>(kNullValue);
        break;
    }
  }
  // Measured from the start of `out`, so the earlier contents stay and only the unused reserve is
  // dropped.
  out.resize(static_cast<std::size_t>(at - out.data()));
}

}  // namespace vantrel::store
