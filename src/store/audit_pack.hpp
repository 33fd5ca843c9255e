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
// Packs are written in version 2, which stores each row image as its differences from images
// before it in the pack (a batch's rows mostly share their month, currency, source and time,
// and an update's after image is its before image with a few values changed):
//
//   pack    := 'P' 2 action action action count table columns entry*
//   action  := varint length, then the bytes (the actions of an insert, update and delete)
//   table   := 1 byte: the images' table (its place in auditedTables), 255 while none is known
//   columns := 1 byte: the column lists of the images (kImageColumns)
//   entry   := head (1 byte: change 0 insert, 1 update, 2 delete; +4 with a before image; +8
//              with an after image) row id (zigzag varint: its difference from the previous
//              entry's, the first's from 0) image? (before) image? (after)
//   image   := varint h; h odd: the image's bytes as they are, h >> 1 of them (an image of
//              another form); h even: the values of the image of the pack's table, the columns
//              of bit mask h >> 1 written, each other column the value of its first reference
//   value   := 0 null | 1 integer (zigzag varint) | 2 real (the 8 bytes of the double) | 3 text
//              (varint length, then the bytes) | 4 the entry's row id | 5 real in hundredths
//              (zigzag varint of an integer n; the value is n / 100.0 bit for bit) | 6 the value
//              of its second reference
//
// The references of a before image are the previous before image written in values, then the
// previous such after image; of an after image, the entry's own before image when it is written
// in values, else the previous after image, then the previous before image. At the start of a
// pack each is a row of nulls.
//
// Version 1, which earlier versions wrote, reads as well:
//
//   pack   := 'P' 1 action action action count entry*
//   entry  := change (1 byte) row id (zigzag varint) before (varint length, then the image)
//             after (likewise; empty for none)

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/audit_trail.hpp"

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
  // REQUIRES: the bytes of the images stay in place until the pack is written whole (later
  // entries are written as their differences from them).
  void add(int change, std::int64_t rowId, std::string_view before, std::string_view after);

 private:
  using Columns = std::string_view[kMaxAuditColumns];  // an image's columns (rowImageColumns)
  // Writes one image against its references; true when it was written in values, whose
  // columns then become `kept`.
  bool image(std::string_view bytes, const Columns& first, const Columns& second, Columns& kept);
  // Writes one column's bytes at `at`; answers the end.
  char* column(char* at, std::string_view bytes, std::string_view second) const;

  std::string& out_;
  std::size_t tableAt_ = 0;  // the place of the table byte in out_
  std::size_t table_ = 0;
  std::size_t columns_ = 0;  // 0 while no image has been written in values
  std::int64_t lastRowId_ = 0;
  char rowId_[11] = {};  // the entry's row id as an integer column
  std::size_t rowIdSize_ = 0;
  Columns before_, after_, current_;
};

// The entries of the pack row `lastId` holding `bytes`, in id order. The views point into
// `bytes`, or into `images`, which holds the images a pack stores as differences (cleared
// first; both must outlive the entries).
[[nodiscard]] Result<std::vector<PackedEntry>> decodePack(std::int64_t lastId,
                                                          std::string_view bytes,
                                                          std::string& images);

}  // namespace vantrel::store
