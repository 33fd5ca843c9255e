#pragma once
// The bytes of a pack of audit entries as the earlier version stored it, every image whole
// (version 1 in store/audit_pack.hpp), spelled out here so that files it wrote can be made.

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::support {

struct WholeImagesEntry {
  int change;  // 0 insert, 1 update, 2 delete
  std::int64_t rowId;
  std::string before, after;  // empty for none
};

inline std::string wholeImagesPack(const std::string (&actions)[3],
                                   const std::vector<WholeImagesEntry>& entries) {
  auto varint = [](std::string& out, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
    out += static_cast<char>(v);
  };
  std::string out = "P";
  out += '\x01';
  for (const std::string& a : actions) {
    varint(out, a.size());
    out += a;
  }
  varint(out, entries.size());
  for (const WholeImagesEntry& e : entries) {
    out += static_cast<char>(e.change);
    const auto u = static_cast<std::uint64_t>(e.rowId);
    varint(out, (u << 1) ^ (0 - (u >> 63)));
    varint(out, e.before.size());
    out += e.before;
    varint(out, e.after.size());
    out += e.after;
  }
  return out;
}

}  // namespace vantrel::support
