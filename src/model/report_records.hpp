#pragma once
// The records of the reports over ranges of months (variance, forecast, version comparison)
// and their JSON field tables. A line is put together from parts: the keys that name it, which
// depend on the grouping (by account, by department and account, by department), and the
// figures of its report. Each part has its own table and a line's table is theirs in order, so
// every grouping and report writes its keys and figures the same way, in JSON and in CSV.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "model/field.hpp"
#include "model/records.hpp"

namespace vantrel::model {

// The keys of a line, one part per grouping.
struct AccountKey {  // group=account: one line per GL account
  std::string GLCode;
  std::string GLDescription;
  GLAccountType GLType;
};

struct DepartmentAccountKey {  // group=line: one line per department and GL account
  std::string Department;
  std::string GLCode;
  std::string GLDescription;
  GLAccountType GLType;
};

struct DepartmentKey {  // group=department: a department's net result
  std::string Department;
};

struct TypeKey {  // a subtotal
  GLAccountType GLType;
};

// The figures of each report.
struct VarianceFigures {
  double Budget = 0;
  double Actual = 0;
  double VarianceAbs = 0;
  std::optional<double> VariancePct;  // null when the budget is zero
  VarianceStatus Status;
};

struct ForecastFigures {
  double ActualToDate = 0;
  double RemainingBudget = 0;
  double Projected = 0;
  double Budget = 0;  // the original full year
  double VarianceAbs = 0;
  std::optional<double> VariancePct;
  VarianceStatus Status;
};

struct VersionFigures {
  double Base = 0;
  double Compare = 0;
  double Difference = 0;
  std::optional<double> DifferencePct;  // null when the base is zero
};

// A line that is there only because of actual figures: no budget line backs it.
struct UnbudgetedMark {
  bool Unbudgeted = false;
};

// A record made of parts, its members theirs in order.
template <class... Parts>
struct ReportRow : Parts... {};

// The variance of a range of months.
template <class Key>
struct RangeVarianceReport {
  std::int64_t FiscalYear = 0;
  std::int64_t FromPeriod = 0;
  std::int64_t ToPeriod = 0;
  std::string Department;  // the filter, "" for all
  BudgetVersion Version;
  std::string Group;
  std::string Currency;
  std::vector<ReportRow<Key, VarianceFigures, UnbudgetedMark>> Lines;
  std::vector<ReportRow<TypeKey, VarianceFigures>> Subtotals;
  VarianceFigures Net;
};

// The year projected from the actuals to date and a version's budget for the months after.
template <class Key>
struct ForecastReport {
  std::int64_t FiscalYear = 0;
  std::int64_t Through = 0;
  std::string Department;
  BudgetVersion Version;
  std::string Group;
  std::string Currency;
  std::vector<ReportRow<Key, ForecastFigures, UnbudgetedMark>> Lines;
  std::vector<ReportRow<TypeKey, ForecastFigures>> Subtotals;
  ForecastFigures Net;
};

// Two budget versions side by side.
template <class Key>
struct VersionReport {
  std::int64_t FiscalYear = 0;
  std::int64_t FromPeriod = 0;
  std::int64_t ToPeriod = 0;
  std::string Department;
  BudgetVersion Base;
  BudgetVersion Compare;
  std::string Group;
  std::string Currency;
  std::vector<ReportRow<Key, VersionFigures>> Lines;
  std::vector<ReportRow<TypeKey, VersionFigures>> Subtotals;
  VersionFigures Net;
};

constexpr auto jsonFields(std::type_identity<AccountKey>) {
  using R = AccountKey;
  return std::tuple{
      field("gl_code", &R::GLCode),
      field("gl_description", &R::GLDescription),
      field("gl_type", &R::GLType),
  };
}

constexpr auto jsonFields(std::type_identity<DepartmentAccountKey>) {
  using R = DepartmentAccountKey;
  return std::tuple{
      field("department", &R::Department),
      field("gl_code", &R::GLCode),
      field("gl_description", &R::GLDescription),
      field("gl_type", &R::GLType),
  };
}

constexpr auto jsonFields(std::type_identity<DepartmentKey>) {
  return std::tuple{field("department", &DepartmentKey::Department)};
}

constexpr auto jsonFields(std::type_identity<TypeKey>) {
  return std::tuple{field("gl_type", &TypeKey::GLType)};
}

constexpr auto jsonFields(std::type_identity<VarianceFigures>) {
  using R = VarianceFigures;
  return std::tuple{
      field("budget", &R::Budget),
      field("actual", &R::Actual),
      field("variance_abs", &R::VarianceAbs),
      field("variance_pct", &R::VariancePct),
      field("status", &R::Status),
  };
}

constexpr auto jsonFields(std::type_identity<ForecastFigures>) {
  using R = ForecastFigures;
  return std::tuple{
      field("actual_to_date", &R::ActualToDate),
      field("remaining_budget", &R::RemainingBudget),
      field("projected", &R::Projected),
      field("budget", &R::Budget),
      field("variance_abs", &R::VarianceAbs),
      field("variance_pct", &R::VariancePct),
      field("status", &R::Status),
  };
}

constexpr auto jsonFields(std::type_identity<VersionFigures>) {
  using R = VersionFigures;
  return std::tuple{
      field("base", &R::Base),
      field("compare", &R::Compare),
      field("difference", &R::Difference),
      field("difference_pct", &R::DifferencePct),
  };
}

constexpr auto jsonFields(std::type_identity<UnbudgetedMark>) {
  return std::tuple{field("unbudgeted", &UnbudgetedMark::Unbudgeted)};
}

namespace detail {

// A part's field as a field of the record that holds the part.
template <class R, class P, class M>
constexpr Field<R, M> asFieldOf(const Field<P, M>& f) {
  return {f.key, static_cast<M R::*>(f.member), f.omitEmpty};
}

template <class R, class P>
constexpr auto partFields() {
  return std::apply([](const auto&... f) { return std::tuple{asFieldOf<R>(f)...}; },
                    jsonFields(std::type_identity<P>{}));
}

}  // namespace detail

template <class... Parts>
constexpr auto jsonFields(std::type_identity<ReportRow<Parts...>>) {
  return std::tuple_cat(detail::partFields<ReportRow<Parts...>, Parts>()...);
}

template <class Key>
constexpr auto jsonFields(std::type_identity<RangeVarianceReport<Key>>) {
  using R = RangeVarianceReport<Key>;
  return std::tuple{
      field("fiscal_year", &R::FiscalYear), field("from_period", &R::FromPeriod),
      field("to_period", &R::ToPeriod),     field("department", &R::Department),
      field("version", &R::Version),        field("group", &R::Group),
      field("currency", &R::Currency),      field("lines", &R::Lines),
      field("subtotals", &R::Subtotals),    field("net", &R::Net),
  };
}

template <class Key>
constexpr auto jsonFields(std::type_identity<ForecastReport<Key>>) {
  using R = ForecastReport<Key>;
  return std::tuple{
      field("fiscal_year", &R::FiscalYear),
      field("through", &R::Through),
      field("department", &R::Department),
      field("version", &R::Version),
      field("group", &R::Group),
      field("currency", &R::Currency),
      field("lines", &R::Lines),
      field("subtotals", &R::Subtotals),
      field("net", &R::Net),
  };
}

template <class Key>
constexpr auto jsonFields(std::type_identity<VersionReport<Key>>) {
  using R = VersionReport<Key>;
  return std::tuple{
      field("fiscal_year", &R::FiscalYear),
      field("from_period", &R::FromPeriod),
      field("to_period", &R::ToPeriod),
      field("department", &R::Department),
      field("base", &R::Base),
      field("compare", &R::Compare),
      field("group", &R::Group),
      field("currency", &R::Currency),
      field("lines", &R::Lines),
      field("subtotals", &R::Subtotals),
      field("net", &R::Net),
  };
}

}  // namespace vantrel::model
