// Fuzzes the reader of packed audit entries with the input as a stored pack (the bytes a file
// holds may have been written by anyone). Checks: a pack read is written again by PackWriter
// into bytes that read back to the same entries, and every image read back is either one the
// pack kept as it was or one decodeRowImage reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "store/audit_pack.hpp"
#include "store/audit_trail.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::store;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::int64_t kLastId = 1 << 20;
  std::string images;
  auto entries = decodePack(kLastId, bytes, images);
  if (!entries) return 0;
  std::string actions[3];
  int used = 0;
  std::vector<int> changes;
  for (const PackedEntry& e : *entries) {
    int change = 0;
    while (change < used && actions[change] != e.action) ++change;
    check(change < 3);  // a pack names three actions
    if (change == used) actions[used++] = std::string(e.action);
    changes.push_back(change);
    for (std::string_view image : {e.before, e.after}) {
      const bool inPack = image.data() >= bytes.data() && image.data() < bytes.data() + size;
      check(image.empty() || inPack || decodeRowImage(image).has_value());
    }
  }
  std::string again;
  PackWriter w(again, actions, entries->size());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const PackedEntry& e = (*entries)[i];
    w.add(changes[i], e.rowId, e.before, e.after);
  }
  std::string imagesAgain;
  auto back = decodePack(kLastId, again, imagesAgain);
  check(back.has_value() && back->size() == entries->size());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const PackedEntry& a = (*entries)[i];
    const PackedEntry& b = (*back)[i];
    check(a.id == b.id && a.action == b.action && a.rowId == b.rowId && a.before == b.before &&
          a.after == b.after);
  }
  return 0;
}
