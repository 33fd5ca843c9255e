// Micro benchmarks of the router over the service's route table (the thirteen patterns of
// src/app/service_graph.cpp, in the same order, with handlers that do nothing): a literal hit,
// a hit with a wildcard, the last pattern of the table, a 404 and a 405.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "http/router.hpp"

namespace {

using namespace vantrel;

const http::Router& serviceRouter() {
  static const http::Router router = [] {
    http::Router r;
    for (const char* p : {
             "POST /api/v1/departments",
             "GET /api/v1/departments",
             "DELETE /api/v1/departments/{id}",
             "POST /api/v1/gl-accounts",
             "GET /api/v1/gl-accounts",
             "DELETE /api/v1/gl-accounts/{id}",
             "POST /api/v1/budgets",
             "PUT /api/v1/budgets/{id}",
             "DELETE /api/v1/budgets/{id}",
             "POST /api/v1/actuals/ingest",
             "GET /api/v1/variance",
             "GET /api/v1/variance/alerts",
             "GET /api/v1/health",
         }) {
      r.handle(p, [](http::Response&, http::Request&) {});
    }
    return r;
  }();
  return router;
}

http::Request makeRequest(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  return r;
}

// One request served again and again; a fresh Response each time, as the server makes one per
// request. The request is reused, so its params keep their capacity between rounds.
void serveLoop(benchmark::State& state, const std::string& method, const std::string& target,
               int wantStatus) {
  const http::Router& router = serviceRouter();
  http::Request req = makeRequest(method, target);
  {
    http::Response res;
    router.serve(res, req);
    if (res.status != wantStatus) {
      state.SkipWithError(("unexpected status " + std::to_string(res.status)).c_str());
      return;
    }
  }
  for (auto _ : state) {
    http::Response res;
    router.serve(res, req);
    benchmark::DoNotOptimize(res);
  }
}

void BM_RouteVariance(benchmark::State& state) {
  serveLoop(state, "GET", "/api/v1/variance?year=2026&period=3&dept=ENG", 200);
}
BENCHMARK(BM_RouteVariance);

void BM_RouteBudgetWildcard(benchmark::State& state) {
  serveLoop(state, "PUT", "/api/v1/budgets/42", 200);
}
BENCHMARK(BM_RouteBudgetWildcard);

// The last pattern of the table: every earlier one is tried first.
void BM_RouteHealth(benchmark::State& state) {
  serveLoop(state, "GET", "/api/v1/health", 200);
}
BENCHMARK(BM_RouteHealth);

void BM_RouteNotFound(benchmark::State& state) {
  serveLoop(state, "GET", "/api/v1/forecasts", 404);
}
BENCHMARK(BM_RouteNotFound);

void BM_RouteMethodNotAllowed(benchmark::State& state) {
  serveLoop(state, "POST", "/api/v1/variance", 405);
}
BENCHMARK(BM_RouteMethodNotAllowed);

}  // namespace

BENCHMARK_MAIN();
