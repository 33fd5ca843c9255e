#include "service/report_service.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/blocking.hpp"
#include "core/text.hpp"
#include "service/report_arithmetic.hpp"

namespace vantrel::service {

namespace {

// The account types in the order of the subtotals, and how each enters the net result.
constexpr std::array<std::string_view, 5> kTypes = {"revenue", "cogs", "opex", "capex",
                                                    "headcount"};
constexpr std::array<int, 5> kNetSign = {+1, -1, -1, 0, -1};
constexpr std::size_t kRevenue = 0;

int typeIndex(std::string_view type) {
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    if (kTypes[i] == type) return static_cast<int>(i);
  }
  return -1;
}

// The sums of one line, one per column of its report, and how many stored rows each took.
template <std::size_t N>
struct Cells {
  std::array<store::AmountSum, N> sum{};
  std::array<std::int64_t, N> rows{};

  // Adds `o`'s amounts with `sign` (+1, -1, or 0 for none of them) and all of its rows.
  void add(const Cells& o, int sign = 1) {
    for (std::size_t i = 0; i < N; ++i) {
      if (sign > 0) sum[i] += o.sum[i];
      if (sign < 0) sum[i] -= o.sum[i];
      rows[i] += o.rows[i];
    }
  }
  bool any() const {
    return std::any_of(rows.begin(), rows.end(), [](std::int64_t n) { return n != 0; });
  }
};

// What one column of a report sums: budget lines of a version, or actual figures, of some
// months.
struct Source {
  bool budget = true;
  std::string_view version;
  store::MonthRange months;
};

// Row ids to positions in a reference list: a plain table when the ids are dense, as they
// are in practice, else a hash map. Every stored row is looked up once, so this is on the
// reports' hot path.
class IdIndex {
 public:
  template <class T>
  explicit IdIndex(const std::vector<T>& rows) {
    std::int64_t maxID = 0;
    bool positive = true;
    for (const T& r : rows) {
      maxID = std::max(maxID, r.ID);
      positive = positive && r.ID > 0;
    }
    const auto n = static_cast<std::int64_t>(rows.size());
    if (positive && maxID <= 4 * n + 1024) {
      dense_.assign(static_cast<std::size_t>(maxID) + 1, -1);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        dense_[static_cast<std::size_t>(rows[i].ID)] = static_cast<int>(i);
      }
    } else {
      useMap_ = true;
      for (std::size_t i = 0; i < rows.size(); ++i) map_[rows[i].ID] = static_cast<int>(i);
    }
  }

  // The position of `id`, or -1.
  int find(std::int64_t id) const {
    if (!useMap_) {
      if (id < 0 || static_cast<std::uint64_t>(id) >= dense_.size()) return -1;
      return dense_[static_cast<std::size_t>(id)];
    }
    const auto it = map_.find(id);
    return it == map_.end() ? -1 : it->second;
  }

 private:
  bool useMap_ = false;
  std::vector<int> dense_;
  std::unordered_map<std::int64_t, int> map_;
};

}  // namespace

struct ReportService::Reference {
  std::vector<store::ReportDepartment> departments;
  std::vector<store::ReportAccount> accounts;
  IdIndex departmentAt;
  IdIndex accountAt;
};

Result<std::shared_ptr<const ReportService::Reference>> ReportService::reference(
    const Context& ctx) const {
  // Taken before the rows are read: a change after this point gives a newer version, so the
  // rows kept below are never used for data they do not show.
  auto version = repo_.DataVersion(ctx);
  if (version) {
    MutexLock lock(mu_);
    if (reference_ && referenceVersion_ == *version) return reference_;
  }
  auto departments = repo_.Departments(ctx);
  if (!departments) return fail(std::move(departments.error()));
  auto accounts = repo_.Accounts(ctx);
  if (!accounts) return fail(std::move(accounts.error()));
  IdIndex departmentAt(*departments);
  IdIndex accountAt(*accounts);
  auto ref =
      std::make_shared<const Reference>(Reference{std::move(*departments), std::move(*accounts),
                                                  std::move(departmentAt), std::move(accountAt)});
  if (version) {
    MutexLock lock(mu_);
    // A slower request does not replace newer rows with older ones.
    if (!reference_ || referenceVersion_ <= *version) {
      reference_ = ref;
      referenceVersion_ = *version;
    }
  }
  return ref;
}

namespace {

using Reference = ReportService::Reference;

// The id of the department with `code`; kNoRows when there is none.
Result<std::int64_t> departmentID(const Reference& ref, std::string_view code) {
  const auto it = std::find_if(ref.departments.begin(), ref.departments.end(),
                               [&](const store::ReportDepartment& d) { return d.Code == code; });
  if (it == ref.departments.end()) {
    return fail("unknown department " + quote(code), ErrorKind::kNoRows);
  }
  return it->ID;
}

// A report's lines before they become records: what names each and its sums, the subtotals by
// type and the net result.
template <std::size_t N>
struct Grouped {
  struct Line {
    const store::ReportDepartment* dept = nullptr;  // null when grouped by account
    const store::ReportAccount* account = nullptr;  // null when grouped by department
    Cells<N> cells;
  };
  std::shared_ptr<const Reference> ref;
  std::int64_t deptID = 0;  // the filter's department, 0 for all
  std::vector<Line> lines;  // in code order
  std::array<Cells<N>, kTypes.size()> byType{};
  Cells<N> net;
};

template <std::size_t N>
void finish(Grouped<N>& g) {
  auto codes = [](const typename Grouped<N>::Line& l) {
    const std::string_view dept = l.dept ? std::string_view(l.dept->Code) : std::string_view();
    const std::string_view account =
        l.account ? std::string_view(l.account->Code) : std::string_view();
    return std::pair(dept, account);
  };
  std::sort(g.lines.begin(), g.lines.end(),
            [&](const auto& a, const auto& b) { return codes(a) < codes(b); });
  for (std::size_t t = 0; t < kTypes.size(); ++t) g.net.add(g.byType[t], kNetSign[t]);
}

// Runs read(i) for each of the N columns at once: column 0 on this thread, every other on a
// thread of its own, each read a query on a reader connection of its own, so a report waits for
// its longest read rather than for their sum. Each read fills only what is its own. The first
// error, in column order, is returned.
template <std::size_t N, class Read>
Result<void> readColumns(const Read& read) {
  std::array<Result<void>, N> results;
  {
    std::vector<std::jthread> others;
    others.reserve(N - 1);
    for (std::size_t i = 1; i < N; ++i) {
      others.emplace_back([&results, &read, i] { results[i] = read(i); });
    }
    results[0] = read(0);
    const BlockingRegion waiting;  // this may be an I/O loop's thread: let it serve meanwhile
    others.clear();
  }
  for (auto& r : results) {
    if (!r) return r;
  }
  return {};
}

// Lines per GL account, or per department and account, from the stored rows.
template <std::size_t N>
Result<void> collectLines(const Context& ctx, const store::ReportRepo& repo, Grouped<N>& g,
                          bool byDepartment, const std::array<Source, N>& sources) {
  const Reference& ref = *g.ref;
  const auto nAccounts = static_cast<std::uint64_t>(ref.accounts.size());
  // One department at most: a line per account, in a plain table; else a hash map. Each column
  // fills tables of its own (no two threads write near each other), merged into the first after.
  const bool dense = !byDepartment || g.deptID != 0;
  std::array<std::vector<Cells<N>>, N> tables;
  std::array<std::unordered_map<std::uint64_t, Cells<N>>, N> maps;
  auto read = readColumns<N>([&](std::size_t i) {
    if (dense) tables[i].resize(ref.accounts.size());
    // Rows of an account or department that no longer exists (another process wrote without
    // foreign keys) name no line; the kept totals leave them out alike.
    auto add = [&](const store::AmountRow& row) {
      const int account = ref.accountAt.find(row.GLAccountID);
      if (account < 0) return;
      const int dept = byDepartment ? ref.departmentAt.find(row.DepartmentID) : 0;
      if (dept < 0) return;
      Cells<N>& c = dense ? tables[i][static_cast<std::size_t>(account)]
                          : maps[i][static_cast<std::uint64_t>(dept) * nAccounts +
                                    static_cast<std::uint64_t>(account)];
      c.sum[i].add(row.Amount);
      ++c.rows[i];
    };
    const Source& s = sources[i];
    return s.budget ? repo.BudgetAmounts(ctx, s.months, s.version, g.deptID, add)
                    : repo.ActualAmounts(ctx, s.months, g.deptID, add);
  });
  if (!read) return read;
  auto& table = tables[0];
  auto& cells = maps[0];
  for (std::size_t i = 1; i < N; ++i) {
    for (std::size_t a = 0; a < tables[i].size(); ++a) table[a].add(tables[i][a]);
    for (const auto& [key, c] : maps[i]) cells[key].add(c);
    tables[i] = {};
    maps[i] = {};
  }
  const store::ReportDepartment* filtered = nullptr;
  if (byDepartment && dense) {
    filtered = &ref.departments[static_cast<std::size_t>(ref.departmentAt.find(g.deptID))];
  }
  auto addLine = [&](std::uint64_t key, const Cells<N>& c) {
    typename Grouped<N>::Line line;
    line.account = &ref.accounts[key % nAccounts];
    if (byDepartment) line.dept = filtered ? filtered : &ref.departments[key / nAccounts];
    line.cells = c;
    if (const int t = typeIndex(line.account->Type); t >= 0) g.byType[t].add(c);
    g.lines.push_back(std::move(line));
  };
  for (std::size_t a = 0; a < table.size(); ++a) {
    if (table[a].any()) addLine(a, table[a]);
  }
  for (const auto& [key, c] : cells) addLine(key, c);
  return {};
}

// Lines per department from the kept totals per department and account type.
template <std::size_t N>
Result<void> collectDepartments(const Context& ctx, const store::ReportRepo& repo, Grouped<N>& g,
                                const std::array<Source, N>& sources) {
  const Reference& ref = *g.ref;
  std::array<std::vector<Cells<N>>, N> columns;
  auto read = readColumns<N>([&](std::size_t i) {
    std::vector<Cells<N>>& cells = columns[i];
    cells.resize(ref.departments.size() * kTypes.size());
    auto add = [&](const store::TotalRow& row) {
      const int dept = ref.departmentAt.find(row.DepartmentID);
      const int type = typeIndex(row.GLType);
      if (dept < 0 || type < 0) return;
      Cells<N>& c =
          cells[static_cast<std::size_t>(dept) * kTypes.size() + static_cast<std::size_t>(type)];
      c.sum[i] += row.Sum;
      c.rows[i] += row.Lines;
    };
    const Source& s = sources[i];
    return s.budget ? repo.BudgetTotals(ctx, s.months, s.version, g.deptID, add)
                    : repo.ActualTotals(ctx, s.months, g.deptID, add);
  });
  if (!read) return read;
  std::vector<Cells<N>>& cells = columns[0];
  for (std::size_t i = 1; i < N; ++i) {
    for (std::size_t k = 0; k < cells.size(); ++k) cells[k].add(columns[i][k]);
  }
  for (std::size_t d = 0; d < ref.departments.size(); ++d) {
    typename Grouped<N>::Line line;
    line.dept = &ref.departments[d];
    for (std::size_t t = 0; t < kTypes.size(); ++t) {
      const Cells<N>& c = cells[d * kTypes.size() + t];
      line.cells.add(c, kNetSign[t]);
      g.byType[t].add(c);
    }
    if (line.cells.any()) g.lines.push_back(std::move(line));
  }
  return {};
}

template <std::size_t N>
Result<Grouped<N>> collect(const Context& ctx, const store::ReportRepo& repo,
                           std::shared_ptr<const Reference> ref, std::string_view deptCode,
                           ReportGroup group, const std::array<Source, N>& sources) {
  Grouped<N> g{.ref = std::move(ref), .deptID = 0, .lines = {}, .byType = {}, .net = {}};
  if (!deptCode.empty()) {
    auto id = departmentID(*g.ref, deptCode);
    if (!id) return fail(std::move(id.error()));
    g.deptID = *id;
  }
  auto read = group == ReportGroup::kDepartment
                  ? collectDepartments(ctx, repo, g, sources)
                  : collectLines(ctx, repo, g, group == ReportGroup::kLine, sources);
  if (!read) return fail(std::move(read.error()));
  for (const auto& line : g.lines) {
    for (const store::AmountSum& sum : line.cells.sum) {
      if (sum.oversized() != 0) {
        return fail("report: amounts of 2^61 or more in magnitude cannot be summed exactly");
      }
    }
  }
  finish(g);
  return g;
}

// The keys of a line, for each grouping.
template <std::size_t N>
void fillKey(model::AccountKey& k, const typename Grouped<N>::Line& l) {
  k.GLCode = l.account->Code;
  k.GLDescription = l.account->Description;
  k.GLType = l.account->Type;
}
template <std::size_t N>
void fillKey(model::DepartmentAccountKey& k, const typename Grouped<N>::Line& l) {
  k.Department = l.dept->Code;
  k.GLCode = l.account->Code;
  k.GLDescription = l.account->Description;
  k.GLType = l.account->Type;
}
template <std::size_t N>
void fillKey(model::DepartmentKey& k, const typename Grouped<N>::Line& l) {
  k.Department = l.dept->Code;
}

// A line's figures favour high values when its account does; a department's net result
// always does.
template <std::size_t N>
bool favoursHigh(const typename Grouped<N>::Line& l) {
  return l.account ? l.account->FavourHigh : true;
}

// The lines, subtotals and net of `g` as records; `figures(cells, favourHigh, row)` fills a
// row's figures.
template <class LineRow, class SubtotalRow, class Net, std::size_t N, class Figures>
void build(const Grouped<N>& g, std::vector<LineRow>& lines, std::vector<SubtotalRow>& subtotals,
           Net& net, const Figures& figures) {
  lines.reserve(g.lines.size());
  for (const auto& l : g.lines) {
    LineRow& row = lines.emplace_back();
    fillKey<N>(row, l);
    figures(l.cells, favoursHigh<N>(l), row);
  }
  for (std::size_t t = 0; t < kTypes.size(); ++t) {
    if (!g.byType[t].any()) continue;
    SubtotalRow& row = subtotals.emplace_back();
    row.GLType = std::string(kTypes[t]);
    figures(g.byType[t], t == kRevenue, row);
  }
  figures(g.net, true, net);
}

// Budget (column 0) against actual (column 1).
void varianceFigures(const Cells<2>& c, bool favourHigh, model::VarianceFigures& f) {
  f.Budget = c.sum[0].value();
  f.Actual = c.sum[1].value();
  f.VarianceAbs = f.Actual - f.Budget;
  f.VariancePct = percentageOf(f.VarianceAbs, f.Budget);
  f.Status = computeStatus(f.VarianceAbs, favourHigh);
}

// Actual to date (column 0) and the remaining budget (column 1) against the original full
// year (column 2).
void forecastFigures(const Cells<3>& c, bool favourHigh, model::ForecastFigures& f) {
  f.ActualToDate = c.sum[0].value();
  f.RemainingBudget = c.sum[1].value();
  f.Projected = f.ActualToDate + f.RemainingBudget;
  f.Budget = c.sum[2].value();
  f.VarianceAbs = f.Projected - f.Budget;
  f.VariancePct = percentageOf(f.VarianceAbs, f.Budget);
  f.Status = computeStatus(f.VarianceAbs, favourHigh);
}

// The base version (column 0) against the compared one (column 1).
void versionFigures(const Cells<2>& c, model::VersionFigures& f) {
  f.Base = c.sum[0].value();
  f.Compare = c.sum[1].value();
  f.Difference = f.Compare - f.Base;
  f.DifferencePct = percentageOf(f.Difference, f.Base);
}

// Marks a line that only actual figures (column `actual`) make.
template <std::size_t N, class Row>
void markUnbudgeted(const Cells<N>& c, std::size_t actual, Row& row) {
  if constexpr (requires { row.Unbudgeted; }) {
    bool budgeted = false;
    for (std::size_t i = 0; i < N; ++i) budgeted = budgeted || (i != actual && c.rows[i] != 0);
    row.Unbudgeted = !budgeted && c.rows[actual] != 0;
  }
}

}  // namespace

std::string_view groupName(ReportGroup g) {
  switch (g) {
    case ReportGroup::kLine:
      return "line";
    case ReportGroup::kDepartment:
      return "department";
    case ReportGroup::kAccount:
      break;
  }
  return "account";
}

template <class Key>
Result<model::RangeVarianceReport<Key>> ReportService::Variance(const Context& ctx,
                                                                const VarianceSelection& s) const {
  const store::MonthRange months{s.FiscalYear, s.FromPeriod, s.ToPeriod};
  const std::array<Source, 2> sources = {Source{true, s.Version, months},
                                         Source{false, {}, months}};
  auto ref = reference(ctx);
  if (!ref) return fail(std::move(ref.error()));
  auto g = collect(ctx, repo_, std::move(*ref), s.DeptCode, kGroupOf<Key>, sources);
  if (!g) return fail(std::move(g.error()));

  model::RangeVarianceReport<Key> out;
  out.FiscalYear = s.FiscalYear;
  out.FromPeriod = s.FromPeriod;
  out.ToPeriod = s.ToPeriod;
  out.Department = s.DeptCode;
  out.Version = s.Version;
  out.Group = std::string(groupName(kGroupOf<Key>));
  out.Currency = std::string(kReportCurrency);
  build(*g, out.Lines, out.Subtotals, out.Net, [](const Cells<2>& c, bool high, auto& row) {
    varianceFigures(c, high, row);
    markUnbudgeted(c, 1, row);
  });
  return out;
}

template <class Key>
Result<model::ForecastReport<Key>> ReportService::Forecast(const Context& ctx,
                                                           const ForecastSelection& s) const {
  const std::array<Source, 3> sources = {
      Source{false, {}, {s.FiscalYear, 1, s.Through}},
      Source{true, s.Version, {s.FiscalYear, s.Through + 1, 12}},
      Source{true, "original", {s.FiscalYear, 1, 12}},
  };
  auto ref = reference(ctx);
  if (!ref) return fail(std::move(ref.error()));
  auto g = collect(ctx, repo_, std::move(*ref), s.DeptCode, kGroupOf<Key>, sources);
  if (!g) return fail(std::move(g.error()));

  model::ForecastReport<Key> out;
  out.FiscalYear = s.FiscalYear;
  out.Through = s.Through;
  out.Department = s.DeptCode;
  out.Version = s.Version;
  out.Group = std::string(groupName(kGroupOf<Key>));
  out.Currency = std::string(kReportCurrency);
  build(*g, out.Lines, out.Subtotals, out.Net, [](const Cells<3>& c, bool high, auto& row) {
    forecastFigures(c, high, row);
    markUnbudgeted(c, 0, row);
  });
  return out;
}

template <class Key>
Result<model::VersionReport<Key>> ReportService::Versions(const Context& ctx,
                                                          const VersionSelection& s) const {
  const store::MonthRange months{s.FiscalYear, s.FromPeriod, s.ToPeriod};
  const std::array<Source, 2> sources = {Source{true, s.Base, months},
                                         Source{true, s.Compare, months}};
  auto ref = reference(ctx);
  if (!ref) return fail(std::move(ref.error()));
  auto g = collect(ctx, repo_, std::move(*ref), s.DeptCode, kGroupOf<Key>, sources);
  if (!g) return fail(std::move(g.error()));

  model::VersionReport<Key> out;
  out.FiscalYear = s.FiscalYear;
  out.FromPeriod = s.FromPeriod;
  out.ToPeriod = s.ToPeriod;
  out.Department = s.DeptCode;
  out.Base = s.Base;
  out.Compare = s.Compare;
  out.Group = std::string(groupName(kGroupOf<Key>));
  out.Currency = std::string(kReportCurrency);
  build(*g, out.Lines, out.Subtotals, out.Net,
        [](const Cells<2>& c, bool, auto& row) { versionFigures(c, row); });
  return out;
}

#define VANTREL_REPORTS_FOR(Key)                                                 \
  template Result<model::RangeVarianceReport<Key>> ReportService::Variance<Key>( \
      const Context&, const VarianceSelection&) const;                           \
  template Result<model::ForecastReport<Key>> ReportService::Forecast<Key>(      \
      const Context&, const ForecastSelection&) const;                           \
  template Result<model::VersionReport<Key>> ReportService::Versions<Key>(       \
      const Context&, const VersionSelection&) const;
VANTREL_REPORTS_FOR(model::AccountKey)
VANTREL_REPORTS_FOR(model::DepartmentAccountKey)
VANTREL_REPORTS_FOR(model::DepartmentKey)
#undef VANTREL_REPORTS_FOR

}  // namespace vantrel::service
