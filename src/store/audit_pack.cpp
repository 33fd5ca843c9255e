// The codec of packed audit entries (see audit_pack.hpp).
#include "store/audit_pack.hpp"

#include "store/byte_reader.hpp"

namespace vantrel::store {
namespace {

constexpr char kPackTag = 'P';
constexpr unsigned char kPackVersion = 1;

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

}  // namespace

PackWriter::PackWriter(std::string& out, const std::string (&actions)[3], std::size_t count)
    : out_(out) {
  out_.clear();
  out_ += kPackTag;
  out_ += static_cast<char>(kPackVersion);
  for (const std::string& a : actions) putBytes(out_, a);
  putVarint(out_, count);
}

void PackWriter::add(int change, std::int64_t rowId, std::string_view before,
                     std::string_view after) {
  out_ += static_cast<char>(change);
  const auto u = static_cast<std::uint64_t>(rowId);
  putVarint(out_, (u << 1) ^ (rowId < 0 ? ~std::uint64_t{0} : 0));
  putBytes(out_, before);
  putBytes(out_, after);
}

Result<std::vector<PackedEntry>> decodePack(std::int64_t lastId, std::string_view bytes) {
  auto bad = [] { return fail("unreadable audit pack"); };
  ByteReader in(bytes);
  unsigned char tag = 0, version = 0;
  if (!in.byte(tag) || !in.byte(version) || tag != kPackTag || version != kPackVersion) {
    return bad();
  }
  std::string_view actions[3];
  for (std::string_view& a : actions) {
    if (!in.bytes(a)) return bad();
  }
  std::uint64_t count = 0;
  // Every entry takes at least four bytes.
  if (!in.varint(count) || count == 0 || count > bytes.size() / 4 ||
      count > static_cast<std::uint64_t>(lastId)) {
    return bad();
  }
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
    e.rowId = static_cast<std::int64_t>((zig >> 1) ^ (~(zig & 1) + 1));
  }
  if (!in.done()) return bad();
  return out;
}

}  // namespace vantrel::store
