// Micro benchmarks of the variance report over a real SQLite file in a fresh temporary
// directory, seeded through the repositories with twelve budget lines and their actuals (ENG,
// March 2026): the service's report and alerts, the handlers called with an in-memory request,
// and the router in front of them. No socket and no HTTP parsing are involved. A second file
// also holds the same month for the four other departments, to show what their rows cost the
// ENG report.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/context.hpp"
#include "handler/variance_handler.hpp"
#include "http/router.hpp"
#include "service/variance_service.hpp"
#include "store/actuals_repo.hpp"
#include "store/budget_repo.hpp"
#include "store/db.hpp"
#include "store/reference_repo.hpp"

namespace {

using namespace vantrel;

constexpr std::int64_t kYear = 2026;
constexpr std::int64_t kPeriod = 3;
constexpr const char* kReportTarget = "/api/v1/variance?year=2026&period=3&dept=ENG";
constexpr const char* kAlertsTarget = "/api/v1/variance/alerts?year=2026&period=3&dept=ENG";

// The store, the service's object graph for the variance endpoints, and the seed data.
// Made once on first use; the directory goes away with it at exit.
class Fixture {
 public:
  // ENG's month alone.
  static Fixture& get() {
    static Fixture f(false);
    return f;
  }
  // The same, with every other seeded department's month beside it.
  static Fixture& busy() {
    static Fixture f(true);
    return f;
  }

  // Empty when the set-up worked, else what failed.
  const std::string& error() const { return error_; }

  store::Db& db() { return *db_; }
  const service::VarianceService& service() const { return *service_; }
  const handler::VarianceHandler& handler() const { return *handler_; }
  // The same handler with an answer cache, as the service runs it.
  const handler::VarianceHandler& cachedHandler() const { return *cachedHandler_; }
  const http::Router& router() const { return router_; }

  static service::VarianceFilter filter() {
    return service::VarianceFilter{kYear, kPeriod, "ENG", "original"};
  }

  ~Fixture() {
    if (db_) db_->close();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

 private:
  explicit Fixture(bool allDepartments) : allDepartments_(allDepartments) { error_ = setUp(); }

  std::string setUp() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return "mkdtemp failed";
    dir_ = pattern;

    auto connected = store::Connect(Context{}, (dir_ / "vantrel.db").string());
    if (!connected) return "connect: " + connected.error().text;
    db_ = std::move(*connected);
    if (auto m = store::Migrate(*db_); !m) return m.error().text;

    references_ = std::make_unique<store::ReferenceRepo>(*db_);
    budgets_ = std::make_unique<store::BudgetRepo>(*db_);
    actuals_ = std::make_unique<store::ActualsRepo>(*db_);
    service_ = std::make_unique<service::VarianceService>(*budgets_, *actuals_);
    handler_ = std::make_unique<handler::VarianceHandler>(*service_);
    cachedHandler_ = std::make_unique<handler::VarianceHandler>(*service_, &cache_);
    if (std::string e = seed(); !e.empty()) return e;

    const handler::VarianceHandler& h = *handler_;
    router_.handle("GET /api/v1/variance",
                   [&h](http::Response& w, http::Request& r) { h.Report(w, r); });
    router_.handle("GET /api/v1/variance/alerts",
                   [&h](http::Response& w, http::Request& r) { h.Alerts(w, r); });
    return {};
  }

  // For each department seeded (ENG only, or all): one budget line on each of the twelve
  // seeded GL accounts and one actual for each; every other account's actual is 12.5 % over
  // budget, so half of ENG's lines are alerts at 10 %.
  std::string seed() {
    const Context ctx;
    auto depts = references_->ListDepartments(ctx);
    if (!depts) return depts.error().text;
    bool sawENG = false;
    for (const auto& d : *depts) {
      if (d.Code == "ENG") sawENG = true;
      if (d.Code != "ENG" && !allDepartments_) continue;
      if (std::string e = seedDepartment(d); !e.empty()) return e;
    }
    return sawENG ? std::string() : std::string("department ENG not seeded");
  }

  std::string seedDepartment(const model::Department& dept) {
    const Context ctx;
    auto accounts = references_->ListGLAccounts(ctx);
    if (!accounts) return accounts.error().text;
    if (accounts->size() != 12) return "expected 12 seeded GL accounts";

    int i = 0;
    for (const auto& a : *accounts) {
      model::CreateBudgetRequest b;
      b.FiscalYear = kYear;
      b.FiscalPeriod = kPeriod;
      b.Version = "original";
      b.DepartmentID = dept.ID;
      b.GLAccountID = a.ID;
      b.Amount = 10000.0 + 1250.0 * i;
      b.Currency = "DKK";
      b.Notes = "Benchmark line " + std::to_string(i);
      b.CreatedBy = "bench";
      if (auto r = budgets_->Create(ctx, b); !r) return r.error().text;

      model::IngestActualsRequest act;
      act.FiscalYear = kYear;
      act.FiscalPeriod = kPeriod;
      act.DeptCode = dept.Code;
      act.GLCode = a.Code;
      act.Amount = b.Amount * (i % 2 == 0 ? 1.125 : 0.97);
      act.Currency = "DKK";
      act.Source = "ledger export 2026-03-31";
      if (auto r = actuals_->Ingest(ctx, act); !r) return r.error().text;
      ++i;
    }
    return {};
  }

  bool allDepartments_;
  std::string error_;
  std::filesystem::path dir_;
  std::unique_ptr<store::Db> db_;
  std::unique_ptr<store::ReferenceRepo> references_;
  std::unique_ptr<store::BudgetRepo> budgets_;
  std::unique_ptr<store::ActualsRepo> actuals_;
  std::unique_ptr<service::VarianceService> service_;
  std::unique_ptr<handler::VarianceHandler> handler_;
  handler::ResponseCache cache_;
  std::unique_ptr<handler::VarianceHandler> cachedHandler_;
  http::Router router_;
};

// The fixture, or nothing after marking the benchmark failed.
Fixture* fixture(benchmark::State& state, bool busy = false) {
  Fixture& f = busy ? Fixture::busy() : Fixture::get();
  if (!f.error().empty()) {
    state.SkipWithError(f.error().c_str());
    return nullptr;
  }
  return &f;
}

// A GET as the server hands it to the router: target split at '?', and a live stop token,
// so the store registers its interrupt callback as it does for a real request.
http::Request makeRequest(const std::string& target, const std::stop_source& stop) {
  http::Request r;
  r.method = "GET";
  r.target = target;
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  r.ctx = Context(stop.get_token());
  return r;
}

// Statements prepared and connections opened per round: a warm pool should show zero. Only
// counted with one thread, since the store's counters are shared by all.
void countStoreWork(benchmark::State& state, const store::Db::Stats& before,
                    const store::Db::Stats& after) {
  if (state.iterations() == 0) return;
  const double n = static_cast<double>(state.iterations());
  state.counters["prepared/op"] =
      static_cast<double>(after.statementsPrepared - before.statementsPrepared) / n;
  state.counters["opened/op"] =
      static_cast<double>(after.connectionsOpened - before.connectionsOpened) / n;
}

void serviceReportLoop(benchmark::State& state, bool busy) {
  Fixture* f = fixture(state, busy);
  if (!f) return;
  const auto filter = Fixture::filter();
  const std::stop_source stop;
  const Context ctx(stop.get_token());
  if (auto warm = f->service().Report(ctx, filter);
      !warm || !warm->Lines || warm->Lines->size() != 12) {
    state.SkipWithError("report does not have the twelve seeded lines");
    return;
  }
  const auto before = f->db().stats();
  for (auto _ : state) {
    auto report = f->service().Report(ctx, filter);
    benchmark::DoNotOptimize(report);
  }
  if (state.threads() == 1) countStoreWork(state, before, f->db().stats());
}

void BM_ServiceReport(benchmark::State& state) {
  serviceReportLoop(state, false);
}
BENCHMARK(BM_ServiceReport)->Threads(1)->Threads(4)->UseRealTime();

// The same ENG report with the other four departments' month in the tables.
void BM_ServiceReportBusyMonth(benchmark::State& state) {
  serviceReportLoop(state, true);
}
BENCHMARK(BM_ServiceReportBusyMonth);

void BM_ServiceAlerts(benchmark::State& state) {
  Fixture* f = fixture(state);
  if (!f) return;
  const auto filter = Fixture::filter();
  const std::stop_source stop;
  const Context ctx(stop.get_token());
  if (auto warm = f->service().Alerts(ctx, filter, 10); !warm || !*warm || (*warm)->size() != 6) {
    state.SkipWithError("alerts do not have the six seeded lines past 10 %");
    return;
  }
  for (auto _ : state) {
    auto alerts = f->service().Alerts(ctx, filter, 10);
    benchmark::DoNotOptimize(alerts);
  }
}
BENCHMARK(BM_ServiceAlerts);

// Calls one handler method on a fresh Response per round and checks the first answer.
template <class Call>
void handlerLoop(benchmark::State& state, const char* target, Call call) {
  Fixture* f = fixture(state);
  if (!f) return;
  const std::stop_source stop;
  http::Request req = makeRequest(target, stop);
  {
    http::Response res;
    call(*f, res, req);
    if (res.status != 200) {
      state.SkipWithError(("status " + std::to_string(res.status) + ": " + res.body).c_str());
      return;
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    http::Response res;
    call(*f, res, req);
    bytes += res.body.size();
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_HandlerReport(benchmark::State& state) {
  handlerLoop(state, kReportTarget,
              [](Fixture& f, http::Response& w, http::Request& r) { f.handler().Report(w, r); });
}
BENCHMARK(BM_HandlerReport)->Threads(1)->Threads(4)->UseRealTime();

// Unchanged data: every round after the first is answered from the cache, after one check of
// the store's data version.
void BM_HandlerReportCached(benchmark::State& state) {
  handlerLoop(state, kReportTarget, [](Fixture& f, http::Response& w, http::Request& r) {
    f.cachedHandler().Report(w, r);
  });
}
BENCHMARK(BM_HandlerReportCached)->Threads(1)->Threads(4)->UseRealTime();

void BM_HandlerAlerts(benchmark::State& state) {
  handlerLoop(state, kAlertsTarget,
              [](Fixture& f, http::Response& w, http::Request& r) { f.handler().Alerts(w, r); });
}
BENCHMARK(BM_HandlerAlerts);

// Router and handler together: everything of a report request after the HTTP parser.
void BM_RoutedReport(benchmark::State& state) {
  handlerLoop(state, kReportTarget,
              [](Fixture& f, http::Response& w, http::Request& r) { f.router().serve(w, r); });
}
BENCHMARK(BM_RoutedReport);

}  // namespace

BENCHMARK_MAIN();
