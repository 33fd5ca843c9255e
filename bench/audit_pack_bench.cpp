// Packs of audit entries as a batch import writes them (the large set's rows: 200 departments x
// 2,100 GL accounts, one month), for the four kinds of batch: actuals and budget lines, new and
// changed. Writing and reading a pack of 256 entries; the counters give the bytes per entry of
// the pack as written and of its images whole (as the earlier version stored them).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/audit_pack.hpp"
#include "store/audit_trail.hpp"

namespace vantrel {
namespace {

constexpr std::size_t kEntries = 256;
constexpr int kAccounts = 2100;
constexpr std::int64_t kFirstId = 1'000'000;

struct Entry {
  int change;
  std::int64_t rowId;
  std::string before, after;
};

double amountOf(std::size_t i, int generation) {
  return 1000.0 + static_cast<double>(i % 9973) * 0.25 + generation;
}

// The entries of rows [from, from + kEntries) of a batch of `table`, new or changed.
std::vector<Entry> entriesOf(std::string_view tableName, bool changed, std::size_t from) {
  using namespace store;
  const AuditedTable& table = *findAuditedTable(tableName);
  const bool budgets = tableName == "budgets";
  std::vector<Entry> out;
  for (std::size_t i = from; i < from + kEntries; ++i) {
    const auto id = kFirstId + static_cast<std::int64_t>(i);
    const auto dept = static_cast<std::int64_t>(i / kAccounts) + 1;
    const auto gl = static_cast<std::int64_t>(i % kAccounts) + 1;
    std::vector<Cell> row;
    if (budgets) {
      row = {integerCell(id),
             integerCell(2026),
             integerCell(3),
             textCell("original"),
             integerCell(dept),
             integerCell(gl),
             realCell(amountOf(i, 0)),
             textCell("DKK"),
             textCell("load seed"),
             textCell("bench"),
             textCell("2026-03-31T12:00:00.000Z"),
             textCell("2026-03-31T12:00:00.000Z")};
    } else {
      row = {integerCell(id),   integerCell(2026),     integerCell(3),
             integerCell(dept), integerCell(gl),       realCell(amountOf(i, 0)),
             textCell("DKK"),   textCell("load seed"), textCell("2026-03-31T12:00:00.000Z")};
    }
    Entry e{changed ? 1 : 0, id, "", ""};
    if (changed) {
      appendRowImage(e.before, table, row);
      row[budgets ? 6 : 5] = realCell(amountOf(i, 1));
      if (budgets) row[11] = textCell("2026-04-30T08:15:00.000Z");
    }
    appendRowImage(e.after, table, row);
    out.push_back(std::move(e));
  }
  return out;
}

std::size_t varintSize(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

void run(benchmark::State& state, std::string_view table, bool changed, bool read) {
  const std::string actions[3] = {"create", "update", "delete"};
  const std::vector<Entry> entries = entriesOf(table, changed, 300'000);
  std::string pack, images;
  auto write = [&] {
    store::PackWriter w(pack, actions, entries.size());
    for (const Entry& e : entries) w.add(e.change, e.rowId, e.before, e.after);
  };
  write();
  for (auto _ : state) {
    if (read) {
      auto got = store::decodePack(kFirstId + 400'000, pack, images);
      benchmark::DoNotOptimize(got);
    } else {
      write();
      benchmark::DoNotOptimize(pack.data());
    }
  }
  std::size_t whole = 2 + 7 + 7 + 7 + varintSize(entries.size());
  for (const Entry& e : entries) {
    whole += 1 + varintSize(static_cast<std::uint64_t>(e.rowId) << 1) +
             varintSize(e.before.size()) + e.before.size() + varintSize(e.after.size()) +
             e.after.size();
  }
  const auto n = static_cast<double>(entries.size());
  state.counters["bytes/entry"] = static_cast<double>(pack.size()) / n;
  state.counters["whole bytes/entry"] = static_cast<double>(whole) / n;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(entries.size()));
}

void BM_WritePack(benchmark::State& state) {
  run(state, state.range(0) ? "budgets" : "actuals", state.range(1) != 0, false);
}
void BM_ReadPack(benchmark::State& state) {
  run(state, state.range(0) ? "budgets" : "actuals", state.range(1) != 0, true);
}
// Args: {0 actuals | 1 budget lines, 0 new | 1 changed}.
BENCHMARK(BM_WritePack)->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_ReadPack)->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
