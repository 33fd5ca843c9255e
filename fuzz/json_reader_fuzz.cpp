// Fuzzes the JSON reader through decodeJSON into each request record. The first byte picks the
// record; the rest is the body. A body that decodes must encode, and the encoded document must
// decode to the same record (texts are valid UTF-8 after reading, numbers print shortest).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/json_codec.hpp"

namespace {

template <class T>
void roundTrip(std::string_view body) {
  auto first = vantrel::model::decodeJSON<T>(body);
  if (!first) return;
  auto doc = vantrel::model::encodeJSON(*first);
  if (!doc) std::abort();
  auto second = vantrel::model::decodeJSON<T>(*doc);
  if (!second) std::abort();
  auto again = vantrel::model::encodeJSON(*second);
  if (!again || *again != *doc) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      roundTrip<vantrel::model::Department>(body);
      break;
    case 1:
      roundTrip<vantrel::model::GLAccount>(body);
      break;
    case 2:
      roundTrip<vantrel::model::CreateBudgetRequest>(body);
      break;
    case 3:
      roundTrip<vantrel::model::UpdateBudgetRequest>(body);
      break;
    default:
      roundTrip<vantrel::model::IngestActualsRequest>(body);
      break;
  }
  return 0;
}
