/*
 * Writes budgets and actuals as CSV by walking the field table that model::jsonFields gives for
 * the record type. Header and rows read the same table, so a field added there appears in both, in
 * the same place. The inner templates write cells only; the public overloads choose the record
 * type and end the row. The header has to be written once, before the first row.
 */
#include "handler/record_csv.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "json/writer.hpp"
#include "model/json_codec.hpp"
#include "model/record_fields.hpp"

namespace vantrel::handler {

namespace {

// Evaluated at compile time, so a code column the record already has is left out of both header
// and rows.
template <class R>
constexpr bool hasKey(std::string_view key) {
  return std::apply([&](const auto&... f) { return ((f.key == key) || ...); },
                    model::jsonFields(std::type_identity<R>{}));
}

template <class R>
void header(csv::Writer& w) {
  std::apply([&](const auto&... f) { (w.cell(f.key), ...); },
             model::jsonFields(std::type_identity<R>{}));
  if constexpr (!hasKey<R>("dept_code")) w.cell("dept_code");
  if constexpr (!hasKey<R>("gl_code")) w.cell("gl_code");
}

// Chooses the writer call by the member's exact type. A member of a type not listed here stops the
// build.
template <class M>
void value(csv::Writer& w, const M& v) {
  if constexpr (std::is_same_v<M, std::int64_t>) {
    w.integer(v);
  } else if constexpr (std::is_same_v<M, double>) {
    w.number(v);
  } else if constexpr (std::is_same_v<M, bool>) {
    w.cell(v ? "true" : "false");
  } else if constexpr (std::is_same_v<M, std::string>) {
    w.text(v);
  } else {
    static_assert(std::is_same_v<M, model::Time>, "no CSV form for this member");
    // The JSON form's text, without its quotes.
    std::string doc;
    json::Writer jw(doc);
    model::encodeInto(jw, v);
    // Cutting both quotes needs at least two characters. If encoding failed, an empty cell is
    // written, which keeps the later columns in place.
    w.cell(jw.ok() && doc.size() >= 2 ? std::string_view(doc).substr(1, doc.size() - 2)
                                      : std::string_view());
  }
}

template <class R>
void row(csv::Writer& w, const R& r, std::string_view deptCode, std::string_view glCode) {
  std::apply([&](const auto&... f) { (value(w, r.*(f.member)), ...); },
             model::jsonFields(std::type_identity<R>{}));
  // Must keep the conditions and order used in header(), or values land under the wrong column.
  if constexpr (!hasKey<R>("dept_code")) w.text(deptCode);
  if constexpr (!hasKey<R>("gl_code")) w.text(glCode);
}

}  // namespace

// The pointer only selects the overload and is not read, so callers can pass null.
void writeCsvHeader(csv::Writer& w, const model::Budget*) {
  header<model::Budget>(w);
  w.endRow();
}

void writeCsvHeader(csv::Writer& w, const model::Actual*) {
  header<model::Actual>(w);
  w.endRow();
}

void writeCsvRow(csv::Writer& w, const model::Budget& b, std::string_view deptCode,
                 std::string_view glCode) {
  row(w, b, deptCode, glCode);
  w.endRow();
}

void writeCsvRow(csv::Writer& w, const model::Actual& a, std::string_view deptCode,
                 std::string_view glCode) {
  row(w, a, deptCode, glCode);
  w.endRow();
}

}  // namespace vantrel::handler
