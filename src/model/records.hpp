#pragma once
// The domain records that travel between the layers and over the wire. Records are plain
// values: fields in declaration order, which is also the order of their JSON members.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel::model {

// The three value sets are texts, not closed enumerations: a field can carry any text until
// the check named for the set rejects it.
using GLAccountType = std::string;   // revenue, cogs, opex, capex, headcount
using BudgetVersion = std::string;   // original, forecast_1, forecast_2, forecast_3
using VarianceStatus = std::string;  // on_budget, favourable, unfavourable

// A point in time in UTC, to the second (the store keeps whole seconds).
using Time = std::chrono::sys_seconds;

// A row of a table as the values of its columns, in column order (the audit trail's images of
// a row before and after a change). Written as a JSON object of the columns, or as null when
// there is no row.
struct RowImage {
  using Value = std::variant<std::monostate, std::int64_t, double, std::string>;  // null first
  bool present = false;
  std::vector<std::pair<std::string, Value>> columns;
};

// The two reference records. The reference endpoints decode request bodies straight into them.
struct Department {
  std::int64_t ID = 0;
  std::string Code;
  std::string Name;
  std::string CostCenter;
  bool Active = false;
  std::string CreatedAt;  // the stored text, never parsed
};

struct GLAccount {
  std::int64_t ID = 0;
  std::string Code;
  std::string Description;
  GLAccountType Type;
  bool FavourHigh = false;
  bool Active = false;
};

struct Budget {
  std::int64_t ID = 0;
  std::int64_t FiscalYear = 0;
  std::int64_t FiscalPeriod = 0;
  BudgetVersion Version;
  std::int64_t DepartmentID = 0;
  std::int64_t GLAccountID = 0;
  double Amount = 0;
  std::string Currency;
  std::string Notes;  // left out of the JSON object when empty
  std::string CreatedBy;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct Actual {
  std::int64_t ID = 0;
  std::int64_t FiscalYear = 0;
  std::int64_t FiscalPeriod = 0;
  std::int64_t DepartmentID = 0;
  std::int64_t GLAccountID = 0;
  std::string GLCode;
  double Amount = 0;
  std::string Currency;
  std::string Source;
  Time IngestedAt{};
};

// One budget line joined with its GL account, as the variance service reads it. No JSON form.
struct BudgetRow {
  std::string GLCode;
  std::string GLDescription;
  GLAccountType GLType;
  bool FavourHigh = false;
  double Amount = 0;
  std::string Currency;
};

struct VarianceLine {
  std::string GLCode;  // written under "gl_account_id"
  std::string GLDescription;
  GLAccountType GLType;
  double Budget = 0;
  double Actual = 0;
  double VarianceAbs = 0;
  std::optional<double> VariancePct;
  VarianceStatus Status;
  std::string Currency;
};

struct VarianceReport {
  std::string Department;
  std::int64_t FiscalYear = 0;
  std::int64_t FiscalPeriod = 0;
  BudgetVersion Version;
  std::string Currency;
  std::optional<std::vector<VarianceLine>> Lines;  // absent (null) when there are no lines
  double TotalBudget = 0;
  double TotalActual = 0;
  double TotalVariance = 0;
  std::optional<double> VariancePct;  // written under "total_variance_pct"
};

struct AlertThreshold {
  std::string GLCode;
  std::string Description;
  double Budget = 0;
  double Actual = 0;
  double VariancePct = 0;
  VarianceStatus Status;
  std::string Department;
};

struct CreateBudgetRequest {
  std::int64_t FiscalYear = 0;
  std::int64_t FiscalPeriod = 0;
  BudgetVersion Version;
  std::int64_t DepartmentID = 0;
  std::int64_t GLAccountID = 0;
  double Amount = 0;
  std::string Currency;
  std::string Notes;
  std::string CreatedBy;
};

struct UpdateBudgetRequest {
  std::int64_t ID = 0;  // read but not used: the path names the line
  double Amount = 0;
  std::string Notes;
  BudgetVersion Version;
  std::string ChangedBy;  // read from "created_by"; not stored
};

struct IngestActualsRequest {
  std::int64_t FiscalYear = 0;
  std::int64_t FiscalPeriod = 0;
  std::string DeptCode;
  std::string GLCode;
  double Amount = 0;
  std::string Currency;
  std::string Source;
};

}  // namespace vantrel::model
