#pragma once
// The CSV form of the records the list endpoints export: a header row of the record's JSON keys
// (its field table, notes included) followed by dept_code and gl_code where the record has no
// such key, and one row per record with the values as the JSON form writes them. Texts are
// written formula-safe (csv::Writer::text), so the file imports back through the batch
// endpoints as the same records.

#include <string_view>

#include "csv/writer.hpp"
#include "model/records.hpp"

namespace vantrel::handler {

void writeCsvHeader(csv::Writer& w, const model::Budget*);
void writeCsvHeader(csv::Writer& w, const model::Actual*);

void writeCsvRow(csv::Writer& w, const model::Budget& b, std::string_view deptCode,
                 std::string_view glCode);
void writeCsvRow(csv::Writer& w, const model::Actual& a, std::string_view deptCode,
                 std::string_view glCode);

}  // namespace vantrel::handler
