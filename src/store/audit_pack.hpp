#pragma once
// Packed entries of the audit trail: many entries of one change set to one table, written by a
// batch (AuditLog), stored as one row of the audit table instead of one row each.
//
// A pack row holds its entries' shared values in the row's own columns (change_set, at, actor,
// table_name) and the rest in `pack`; its id is the id of its last entry, and its entries have
// the ids just below it, one each, in order (so the numbering of every reader and writer that
// takes max(id) + 1 as the next id is the same as with one row per entry). Its row_id is 0,
// which no row has, so a lookup of a row by row_id finds the one-entry rows alone; pack_from and
// pack_to are the smallest and largest row id of its entries, which differ by less than
// kPackSpan, so the packs that may hold a row are found by the index on (table_name, pack_from)
// over a bounded range. One-entry rows have null in all three.
//
//   pack   := 'P' version (1 byte: 1) action action action count entry*
//   action := varint length, then the bytes (the actions of an insert, update and delete)
//   entry  := change (1 byte: 0 insert, 1 update, 2 delete) row id (zigzag varint)
//             before (varint length, then the image) after (likewise; empty for none)

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantrel::store {

// A pack's row ids differ by less than this. It bounds every reader's range: it never grows.
inline constexpr std::int64_t kPackSpan = 1024;

struct PackedEntry {
  std::int64_t id = 0;  // its entry id, from the pack row's id
  std::string_view action;
  std::int64_t rowId = 0;
  std::string_view before, after;  // row images; empty for none
};

// Writes a pack's bytes entry by entry.
class PackWriter {
 public:
  // Starts a pack (clearing `out`) whose changes are recorded as `actions` (insert, update,
  // delete) and that holds `count` entries.
  PackWriter(std::string& out, const std::string (&actions)[3], std::size_t count);
  void add(int change, std::int64_t rowId, std::string_view before, std::string_view after);

 private:
  std::string& out_;
};

// The entries of the pack row `lastId` holding `bytes`, in id order; the views point into
// `bytes`.
[[nodiscard]] Result<std::vector<PackedEntry>> decodePack(std::int64_t lastId,
                                                          std::string_view bytes);

}  // namespace vantrel::store
