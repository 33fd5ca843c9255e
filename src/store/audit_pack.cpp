// The codec of packed audit entries (see audit_pack.hpp).
#include "store/audit_pack.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <span>

#include "store/byte_reader.hpp"

namespace vantrel::store {
namespace {

// Packs audit entries into one byte string and reads them back. PackWriter writes a header when
// constructed; each add then appends an entry head, the row id as a difference and the images,
// which image and column shorten against earlier ones. The last row id and the reference columns
// carry over between entries, so entries must be added in id order. decodePack checks the header,
// reads version 1 itself and passes version 2 to decodeChanges, which keeps the same running
// state. A pack does not record which references were used, so writer and reader must choose them
// by the same rule.
constexpr char kPackTag = 'P';
constexpr unsigned char kWholeImages = 1;   // version 1: every image as it is
constexpr unsigned char kImageChanges = 2;  // version 2: images as their differences
constexpr unsigned char kNoTable = 0xff;
// These bits sit above the two bits of the change: an update (1) with both images has the head 1 +
// 4 + 8 = 13.
constexpr unsigned kHasBefore = 4, kHasAfter = 8;
enum : unsigned char {
  kNull = 0,
  kInteger = 1,
  kReal = 2,
  kText = 3,
  kRowId = 4,
  kHundredths = 5,
  kSecond = 6,
};

// Seven bits go into each byte, lowest first, and a set high bit says that more follow: 300
// becomes 0xAC 0x02.
void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void putBytes(std::string& out, std::string_view bytes) {
  putVarint(out, bytes.size());
  out.append(bytes);
}

std::uint64_t zigzag(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  // The sign moves to the lowest bit, so small negative numbers stay short as varints: 0, -1, 1,
  // -2 become 0, 1, 2, 3. The second term is all ones for a negative number and flips every bit.
  return (u << 1) ^ (0 - (u >> 63));
}
std::int64_t unzigzag(std::uint64_t z) {
  return static_cast<std::int64_t>((z >> 1) ^ (0 - (z & 1)));
}

// A column's bytes holding null: every reference at the start of a pack.
constexpr char kNullColumn[1] = {static_cast<char>(kNull)};
constexpr std::string_view kNullView(kNullColumn, 1);

// The figure `v` as a whole number of hundredths that gives it back bit for bit.
bool hundredths(double v, std::int64_t& n) {
  // The bound keeps the scaled figure within 1e15, so the cast is in range and the whole number
  // converts back to a double exactly.
  if (!(std::fabs(v) < 1e13)) return false;  // also NaN
  const double scaled = v * 100.0;
  // Rounds to the nearest whole number, because the product may fall just short: 0.29 * 100.0 is
  // slightly below 29 and would be cut to 28.
  n = static_cast<std::int64_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  // Bits are compared, not values: -0.0 gives n = 0, which reads back as +0.0, so it is refused
  // here and stays a plain real.
  return std::bit_cast<std::uint64_t>(static_cast<double>(n) / 100.0) ==
         std::bit_cast<std::uint64_t>(v);
}

// The bytes of an integer column holding `v`; answers their number (at most 11).
std::size_t integerColumn(char* out, std::int64_t v) {
  std::size_t n = 0;
  out[n++] = static_cast<char>(kInteger);
  // A 64-bit number takes up to ten groups of seven bits, which with the kind byte makes the 11
  // bytes of rowId_ and Column::own.
  for (std::uint64_t z = zigzag(v);; z >>= 7) {
    if (z < 0x80) {
      out[n++] = static_cast<char>(z);
      return n;
    }
    out[n++] = static_cast<char>((z & 0x7f) | 0x80);
  }
}

// The bytes of a real column holding `v` (9).
void realColumn(char* out, double v) {
  out[0] = static_cast<char>(kReal);
  const auto bits = std::bit_cast<std::uint64_t>(v);
  // The lowest byte goes first whatever the machine's own order; PackWriter::column puts the
  // double together again from the same order.
  for (int b = 0; b < 8; ++b) out[1 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
}

}  // namespace

PackWriter::PackWriter(std::string& out, const std::string (&actions)[3], std::size_t count)
    : out_(out) {
  out_.clear();
  out_ += kPackTag;
  out_ += static_cast<char>(kImageChanges);
  for (const std::string& a : actions) putBytes(out_, a);
  // The count stands before the entries, so add must be called exactly this many times: the reader
  // takes that number of entries and refuses bytes left over.
  putVarint(out_, count);
  // The table is known only once an image is written in values; image then overwrites this byte.
  // An offset is kept because out_ may move as it grows.
  tableAt_ = out_.size();
  out_ += static_cast<char>(kNoTable);
  out_ += static_cast<char>(kImageColumns);
  std::fill(std::begin(before_), std::end(before_), kNullView);
  std::fill(std::begin(after_), std::end(after_), kNullView);
}

namespace {

// A column's bytes compared: the short ones (numbers) without a call.
bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 9) return std::memcmp(a.data(), b.data(), a.size()) == 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The same form as putVarint, but through a bare pointer: the caller must have made the room.
char* writeVarint(char* at, std::uint64_t v) {
  while (v >= 0x80) {
    *at++ = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *at++ = static_cast<char>(v);
  return at;
}

}  // namespace

// Tries the one-byte forms first, then hundredths, then the bytes as they are. The row id matches
// only an integer column, since the kind byte is compared too.
char* PackWriter::column(char* at, std::string_view bytes, std::string_view second) const {
  if (sameBytes(bytes, std::string_view(rowId_, rowIdSize_))) {
    *at++ = static_cast<char>(kRowId);
    return at;
  }
  if (sameBytes(bytes, second)) {
    *at++ = static_cast<char>(kSecond);
    return at;
  }
  if (bytes.size() == 9 && bytes[0] == static_cast<char>(kReal)) {
    std::uint64_t bits = 0;
    for (int b = 8; b >= 1; --b) bits = (bits << 8) | static_cast<unsigned char>(bytes[b]);
    std::int64_t n = 0;
    // Hundredths take at most nine bytes, no more than the real itself: n is within 1e15, so its
    // zigzag form fits in eight varint bytes after the kind. 12.5 gives n = 1250, zigzag 2500,
    // three bytes in all.
    if (hundredths(std::bit_cast<double>(bits), n)) {
      *at++ = static_cast<char>(kHundredths);
      return writeVarint(at, zigzag(n));
    }
  }
  // Kinds 0 to 3 are the image's own.
  std::memcpy(at, bytes.data(), bytes.size());
  return at + bytes.size();
}

bool PackWriter::image(std::string_view bytes, const Columns& first, const Columns& second,
                       Columns& kept) {
  std::size_t table = 0;
  // An image that cannot be split into columns, or is of another table than the pack's, is written
  // whole. The references stay as they were, and the false answer tells add not to compare the
  // after image with this one.
  if (!rowImageColumns(bytes, table, current_) || (columns_ != 0 && table != table_)) {
    putVarint(out_, (std::uint64_t{bytes.size()} << 1) | 1);
    out_.append(bytes);
    return false;
  }
  if (columns_ == 0) {
    table_ = table;
    columns_ = auditedTables()[table].columns.size();
    out_[tableAt_] = static_cast<char>(table);
  }
  // A set bit marks a column that differs from `first` and is written; the others cost nothing
  // more. If columns 0 and 2 differ, the mask is 5 and the varint written is 10, its low bit 0
  // marking values.
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < columns_; ++i) {
    if (!sameBytes(current_[i], first[i])) mask |= std::uint64_t{1} << i;
  }
  // No column is written longer than the image holds it; the mask takes at most 3 bytes.
  const std::size_t start = out_.size();
  // The room is made before `at` is taken, since resizing may move the buffer and column does no
  // bounds checks. Three varint bytes hold 21 bits, one of them the marker, which covers 20
  // columns.
  out_.resize(start + 3 + bytes.size());
  char* at = writeVarint(out_.data() + start, mask << 1);
  for (std::size_t i = 0; i < columns_; ++i) {
    if ((mask >> i) & 1) at = column(at, current_[i], second[i]);
  }
  out_.resize(static_cast<std::size_t>(at - out_.data()));
  // Copied only now because `kept` is the same array as one of the references in the calls from
  // add, and those are read up to the last column.
  std::copy(current_, current_ + columns_, kept);
  return true;
}

void PackWriter::add(int change, std::int64_t rowId, std::string_view before,
                     std::string_view after) {
  unsigned head = static_cast<unsigned>(change);
  if (!before.empty()) head |= kHasBefore;
  if (!after.empty()) head |= kHasAfter;
  out_ += static_cast<char>(head);
  // Subtracted as unsigned numbers, so a difference too large for a signed one wraps instead of
  // overflowing; decodeChanges adds it back the same way. Row ids 100, 101, 99 are stored as 100,
  // 1, -2.
  putVarint(out_, zigzag(static_cast<std::int64_t>(static_cast<std::uint64_t>(rowId) -
                                                   static_cast<std::uint64_t>(lastRowId_))));
  lastRowId_ = rowId;
  // Must be set before the images are written, as column compares against it.
  rowIdSize_ = integerColumn(rowId_, rowId);
  const bool valuesBefore = !before.empty() && image(before, before_, after_, before_);
  if (after.empty()) return;
  // After a before image in values, before_ holds this very row, the closest match for an update.
  // Otherwise it holds an older row or nulls, and the previous after image comes first.
  if (valuesBefore) {
    image(after, before_, after_, after_);
  } else {
    image(after, after_, before_, after_);
  }
}

namespace {

// One column of an image being read: its bytes (kind and value), in the pack or, for a value
// the pack names without holding it (a row id, hundredths), in `own`.
struct Column {
  std::string_view bytes = kNullView;
  char own[11] = {};

  Column() = default;
  Column(const Column& o) { *this = o; }
  Column& operator=(const Column& o) {
    // A view into the other column's own buffer must be turned to this one's copy, or it would
    // dangle once the other is gone, as `current` in readImage is. Views into the pack are simply
    // shared.
    if (o.bytes.data() == o.own) {
      std::memcpy(own, o.own, o.bytes.size());
      bytes = std::string_view(own, o.bytes.size());
    } else {
      bytes = o.bytes;
    }
    return *this;
  }
  void make(std::size_t n) { bytes = std::string_view(own, n); }
};
using Columns = Column[kMaxAuditColumns];

// Reads one image of a version-2 pack: either its bytes in place (`raw`) or its columns into
// `kept`, from its references (see audit_pack.hpp). Answers false for damage.
bool readImage(ByteReader& in, std::string_view bytes, std::size_t columns, std::int64_t rowId,
               const Columns& first, const Columns& second, Columns& kept, std::string_view& raw,
               bool& values) {
  std::uint64_t h = 0;
  if (!in.varint(h)) return false;
  if (h & 1) {
    values = false;
    // An empty image is damage here: a missing image is told by the head's bits, not by a length
    // of 0.
    return in.view(h >> 1, raw) && !raw.empty();
  }
  values = true;
  const std::uint64_t mask = h >> 1;
  // Values need a known table, and no mask bit may lie beyond its columns.
  if (columns == 0 || (mask >> columns) != 0) return false;
  Column current[kMaxAuditColumns];
  for (std::size_t i = 0; i < columns; ++i) {
    Column& c = current[i];
    if (((mask >> i) & 1) == 0) {
      c = first[i];
      continue;
    }
    const std::size_t from = in.at();
    unsigned char kind = 0;
    std::uint64_t n = 0;
    std::string_view text;
    if (!in.byte(kind)) return false;
    switch (kind) {
      case kNull:
        break;
      case kInteger:
        if (!in.varint(n)) return false;
        break;
      case kReal:
        if (!in.u64(n)) return false;
        break;
      case kText:
        if (!in.varint(n) || !in.view(n, text)) return false;
        break;
      case kRowId:
        c.make(integerColumn(c.own, rowId));
        continue;
      case kHundredths:
        if (!in.varint(n)) return false;
        realColumn(c.own, static_cast<double>(unzigzag(n)) / 100.0);
        c.make(9);
        continue;
      case kSecond:
        c = second[i];
        continue;
      default:
        return false;
    }
    // Only kinds 0 to 3 get here; the others have set `c` themselves. The slice starts at the kind
    // byte, so it is already a column in the image's own form.
    c.bytes = bytes.substr(from, in.at() - from);
  }
  std::copy(current, current + columns, kept);
  return true;
}

Result<std::vector<PackedEntry>> decodeChanges(std::int64_t lastId, std::string_view bytes,
                                               ByteReader& in, const std::string_view (&actions)[3],
                                               std::uint64_t count, std::string& images) {
  auto bad = [] { return fail("unreadable audit pack"); };
  unsigned char tableByte = 0, columnsByte = 0;
  if (!in.byte(tableByte) || !in.byte(columnsByte)) return bad();
  const std::span<const AuditedTable> tables = auditedTables();
  const AuditedTable* table = nullptr;
  // Without a table `columns` stays 0, so readImage accepts only images stored whole.
  if (tableByte != kNoTable) {
    if (tableByte >= tables.size() || columnsByte != kImageColumns ||
        tables[tableByte].columns.size() > kMaxAuditColumns) {
      return bad();
    }
    table = &tables[tableByte];
  }
  const std::size_t columns = table != nullptr ? table->columns.size() : 0;
  // Where each entry's images lie: in `bytes`, or (made here) in `images`.
  struct Place {
    bool made = false;
    std::size_t at = 0, size = 0;
  };
  // Entry k has its before image at 2k and its after image at 2k + 1; a place left unset gives an
  // empty view. Offsets are kept because `images` may move while it grows.
  std::vector<Place> places(2 * count);
  std::vector<PackedEntry> out(count);
  images.clear();
  Columns before, after;
  // Counts up to the pack row's id: lastId 10 with 3 entries starts at 7 and gives 8, 9 and 10.
  std::int64_t id = lastId - static_cast<std::int64_t>(count), rowId = 0;
  auto read = [&](std::int64_t row, const Columns& first, const Columns& second, Columns& kept,
                  Place& place, bool& values) {
    std::string_view raw;
    if (!readImage(in, bytes, columns, row, first, second, kept, raw, values)) return false;
    if (values) {
      place.made = true;
      place.at = images.size();
      images += kCompactImageTag;
      images += static_cast<char>(tableByte);
      images += static_cast<char>(kImageColumns);
      for (std::size_t i = 0; i < columns; ++i) images.append(kept[i].bytes);
      place.size = images.size() - place.at;
    } else {
      place.at = static_cast<std::size_t>(raw.data() - bytes.data());
      place.size = raw.size();
    }
    return true;
  };
  for (std::size_t k = 0; k < count; ++k) {
    PackedEntry& e = out[k];
    unsigned char head = 0;
    std::uint64_t zig = 0;
    // Change 3 is refused because it would index past the three actions, and so are head bits
    // without a meaning.
    if (!in.byte(head) || (head & 3) > 2 || (head & ~15u) != 0 || !in.varint(zig)) return bad();
    e.id = ++id;
    e.action = actions[head & 3];
    rowId = static_cast<std::int64_t>(static_cast<std::uint64_t>(rowId) +
                                      static_cast<std::uint64_t>(unzigzag(zig)));
    e.rowId = rowId;
    bool valuesBefore = false, valuesAfter = false;
    if ((head & kHasBefore) != 0 &&
        !read(rowId, before, after, before, places[2 * k], valuesBefore)) {
      return bad();
    }
    if ((head & kHasAfter) != 0) {
      // Mirrors the choice in PackWriter::add. If the two differed, columns would silently take
      // the values of another row.
      const bool ok = valuesBefore
                          ? read(rowId, before, after, after, places[2 * k + 1], valuesAfter)
                          : read(rowId, after, before, after, places[2 * k + 1], valuesAfter);
      if (!ok) return bad();
    }
  }
  if (!in.done()) return bad();
  // Views are taken only from here on, when nothing more is appended to `images`.
  const std::string_view made(images);
  for (std::size_t k = 0; k < count; ++k) {
    for (int side = 0; side < 2; ++side) {
      const Place& p = places[2 * k + side];
      std::string_view& view = side == 0 ? out[k].before : out[k].after;
      view = (p.made ? made : bytes).substr(p.at, p.size);
    }
  }
  return out;
}

}  // namespace

Result<std::vector<PackedEntry>> decodePack(std::int64_t lastId, std::string_view bytes,
                                            std::string& images) {
  auto bad = [] { return fail("unreadable audit pack"); };
  ByteReader in(bytes);
  unsigned char tag = 0, version = 0;
  if (!in.byte(tag) || !in.byte(version) || tag != kPackTag ||
      (version != kWholeImages && version != kImageChanges)) {
    return bad();
  }
  std::string_view actions[3];
  for (std::string_view& a : actions) {
    if (!in.bytes(a)) return bad();
  }
  std::uint64_t count = 0;
  // Every entry takes at least four bytes in version 1, two in version 2.
  const std::size_t least = version == kWholeImages ? 4 : 2;
  // Checked before any vector is sized by it, so a damaged count cannot ask for huge memory: 100
  // bytes of version 2 allow at most 50 entries. A count above lastId would give ids below 1.
  if (!in.varint(count) || count == 0 || count > bytes.size() / least ||
      count > static_cast<std::uint64_t>(lastId)) {
    return bad();
  }
  if (version == kImageChanges) return decodeChanges(lastId, bytes, in, actions, count, images);
  std::vector<PackedEntry> out(count);
  std::int64_t id = lastId - static_cast<std::int64_t>(count);
  for (PackedEntry& e : out) {
    unsigned char change = 0;
    std::uint64_t zig = 0;
    if (!in.byte(change) || change > 2 || !in.varint(zig) || !in.bytes(e.before) ||
        !in.bytes(e.after)) {
      return bad();
    }
    e.id = ++id;
    e.action = actions[change];
    // Version 1 stores each row id by itself, so no running sum is kept here.
    e.rowId = unzigzag(zig);
  }
  if (!in.done()) return bad();
  return out;
}

}  // namespace vantrel::store
