/*
 * Pairs each JSON key with a pointer to the member that holds its value; the overload is chosen by
 * an empty std::type_identity tag, so a record's table can be had at compile time without a
 * record.
 */
#pragma once
// The JSON field tables of the two reference records (see model/field.hpp).

#include <tuple>
#include <type_traits>

#include "model/field.hpp"
#include "store/reference_records.hpp"

namespace vantrel::store {

constexpr auto jsonFields(std::type_identity<Department>) {
  using R = Department;
  using model::field;
  // The key is a literal of its own: renaming a member leaves the JSON unchanged.
  return std::tuple{
      field("id", &R::ID),         field("code", &R::Code),
      field("name", &R::Name),     field("cost_center", &R::CostCenter),
      field("active", &R::Active), field("created_at", &R::CreatedAt),
  };
}

constexpr auto jsonFields(std::type_identity<GLAccount>) {
  using R = GLAccount;
  using model::field;
  // A tuple, since the members pointed to differ in type: integer, text and bool.
  return std::tuple{
      field("id", &R::ID),
      field("code", &R::Code),
      field("description", &R::Description),
      field("type", &R::Type),
      field("favour_high", &R::FavourHigh),
      field("active", &R::Active),
  };
}

}  // namespace vantrel::store
