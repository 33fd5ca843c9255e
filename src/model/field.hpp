#pragma once
// Field: one entry of a record's JSON field table, a (key, member) pair. A record declares its
// table once, as
//
//   constexpr auto jsonFields(std::type_identity<Rec>) { return std::tuple{field(...), ...}; }
//
// in the record's own namespace (found by argument-dependent lookup), with the fields in
// declaration order. The same table drives the writer and the reader (model/json_codec.hpp).

#include <string>
#include <string_view>
#include <type_traits>

namespace vantrel::model {

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool omitEmpty;  // texts only: the member is left out of the object when the text is empty
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member, false};
}

template <class R>
constexpr Field<R, std::string> fieldOmitEmpty(std::string_view key, std::string R::*member) {
  return {key, member, true};
}

// A type with a field table.
template <class T>
concept JsonRecord = requires {
  jsonFields(std::type_identity<T>{});
};

}  // namespace vantrel::model
