/*
 * Maps each record type to a compile-time tuple that pairs JSON keys with pointers to members. The
 * std::type_identity argument is an empty tag: overload resolution picks the table by type alone,
 * so no record has to exist to get one. The value's type comes with the member pointer, so a
 * member retyped in records.hpp needs no edit here, while one added there stays out of the JSON
 * until it is listed.
 */
#pragma once
// The JSON field tables of the model records: keys and member order of every object the API
// writes or reads. Records without a JSON form (BudgetRow) have no table.

#include <tuple>
#include <type_traits>

#include "model/field.hpp"
#include "model/records.hpp"

namespace vantrel::model {

constexpr auto jsonFields(std::type_identity<Department>) {
  using R = Department;
  // CreatedAt is a std::string here, so the key carries the stored text, whereas created_at of a
  // Budget comes from a Time.
  return std::tuple{
      field("id", &R::ID),         field("code", &R::Code),
      field("name", &R::Name),     field("cost_center", &R::CostCenter),
      field("active", &R::Active), field("created_at", &R::CreatedAt),
  };
}

constexpr auto jsonFields(std::type_identity<GLAccount>) {
  using R = GLAccount;
  return std::tuple{
      field("id", &R::ID),
      field("code", &R::Code),
      field("description", &R::Description),
      field("type", &R::Type),
      field("favour_high", &R::FavourHigh),
      field("active", &R::Active),
  };
}

constexpr auto jsonFields(std::type_identity<Budget>) {
  using R = Budget;
  // Only notes may be missing: a budget with empty Notes is written with eleven members instead of
  // twelve.
  return std::tuple{
      field("id", &R::ID),
      field("fiscal_year", &R::FiscalYear),
      field("fiscal_period", &R::FiscalPeriod),
      field("version", &R::Version),
      field("department_id", &R::DepartmentID),
      field("gl_account_id", &R::GLAccountID),
      field("amount", &R::Amount),
      field("currency", &R::Currency),
      fieldOmitEmpty("notes", &R::Notes),
      field("created_by", &R::CreatedBy),
      field("created_at", &R::CreatedAt),
      field("updated_at", &R::UpdatedAt),
  };
}

constexpr auto jsonFields(std::type_identity<Actual>) {
  using R = Actual;
  // The account appears twice, as the numeric id and as its code, each under its own key.
  return std::tuple{
      field("id", &R::ID),
      field("fiscal_year", &R::FiscalYear),
      field("fiscal_period", &R::FiscalPeriod),
      field("department_id", &R::DepartmentID),
      field("gl_account_id", &R::GLAccountID),
      field("gl_code", &R::GLCode),
      field("amount", &R::Amount),
      field("currency", &R::Currency),
      field("source", &R::Source),
      field("ingested_at", &R::IngestedAt),
  };
}

constexpr auto jsonFields(std::type_identity<VarianceLine>) {
  using R = VarianceLine;
  // gl_account_id holds a string in this object but a number in Budget and Actual, so a reader
  // cannot share one type for the key.
  return std::tuple{
      field("gl_account_id", &R::GLCode),  // the account's code, under the id's key
      field("gl_description", &R::GLDescription),
      field("gl_type", &R::GLType),
      field("budget", &R::Budget),
      field("actual", &R::Actual),
      field("variance_abs", &R::VarianceAbs),
      field("variance_pct", &R::VariancePct),
      field("status", &R::Status),
      field("currency", &R::Currency),
  };
}

constexpr auto jsonFields(std::type_identity<VarianceReport>) {
  using R = VarianceReport;
  // &R::Department names the report's string member, not the Department record. The elements of
  // Lines take their keys from the VarianceLine table above.
  return std::tuple{
      field("department", &R::Department),
      field("fiscal_year", &R::FiscalYear),
      field("fiscal_period", &R::FiscalPeriod),
      field("version", &R::Version),
      field("currency", &R::Currency),
      field("lines", &R::Lines),
      field("total_budget", &R::TotalBudget),
      field("total_actual", &R::TotalActual),
      field("total_variance", &R::TotalVariance),
      field("total_variance_pct", &R::VariancePct),
  };
}

constexpr auto jsonFields(std::type_identity<AlertThreshold>) {
  using R = AlertThreshold;
  // diffAlerts compares lines by their encoded text, so a field added here also becomes one whose
  // change raises an Alert event. VariancePct is a plain double, with no null form as in
  // VarianceLine.
  return std::tuple{
      field("gl_code", &R::GLCode),
      field("description", &R::Description),
      field("budget", &R::Budget),
      field("actual", &R::Actual),
      field("variance_pct", &R::VariancePct),
      field("status", &R::Status),
      field("department", &R::Department),
  };
}

constexpr auto jsonFields(std::type_identity<CreateBudgetRequest>) {
  using R = CreateBudgetRequest;
  // The record has no id or timestamps, so a body cannot set them. Unlike in Budget, notes is a
  // plain field.
  return std::tuple{
      field("fiscal_year", &R::FiscalYear),    field("fiscal_period", &R::FiscalPeriod),
      field("version", &R::Version),           field("department_id", &R::DepartmentID),
      field("gl_account_id", &R::GLAccountID), field("amount", &R::Amount),
      field("currency", &R::Currency),         field("notes", &R::Notes),
      field("created_by", &R::CreatedBy),
  };
}

constexpr auto jsonFields(std::type_identity<UpdateBudgetRequest>) {
  using R = UpdateBudgetRequest;
  // Year, period, department and account have no member here, so an update body cannot move a line
  // to another one.
  return std::tuple{
      field("id", &R::ID),           field("amount", &R::Amount),        field("notes", &R::Notes),
      field("version", &R::Version), field("created_by", &R::ChangedBy),  // the changer, under the
                                                                          // creator's key
  };
}

constexpr auto jsonFields(std::type_identity<IngestActualsRequest>) {
  using R = IngestActualsRequest;
  // Department and account come as codes, where Actual holds numeric ids for both.
  return std::tuple{
      field("fiscal_year", &R::FiscalYear), field("fiscal_period", &R::FiscalPeriod),
      field("dept_code", &R::DeptCode),     field("gl_code", &R::GLCode),
      field("amount", &R::Amount),          field("currency", &R::Currency),
      field("source", &R::Source),
  };
}

}  // namespace vantrel::model
