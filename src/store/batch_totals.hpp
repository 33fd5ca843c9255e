#pragma once
// The kept totals of a batch's scopes summed in memory from the amounts its lines have after the
// batch, instead of by a statement that reads every line of a scope again: the parts and sums
// are those of the refill's summing statement (migrate.cpp), step by step in 64-bit integers,
// and each total is stored by one small insert. A scope whose sums would pass 64 bits anywhere
// is left to the statements, which keep their own arithmetic there.

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "store/batch.hpp"
#include "store/transaction.hpp"

namespace vantrel::store::batch {

// The type of every GL account, by row id, as a number among the types read.
class AccountTypes {
 public:
  static Result<AccountTypes> read(Transaction& txn);
  // The type number of account `id`; false for an id without an account (the summing
  // statement's join leaves such lines out).
  bool find(std::int64_t id, std::uint32_t& type) const {
    const auto at = types_.find(id);
    if (at == types_.end()) return false;
    type = at->second;
    return true;
  }
  std::string_view name(std::uint32_t type) const { return texts_.at(type); }
  std::size_t count() const { return names_; }

 private:
  std::unordered_map<std::int64_t, std::uint32_t> types_;
  Texts texts_;
  std::size_t names_ = 0;
};

// The totals of one scope by type.
class TypeSums {
 public:
  // One line of type `type` with `amount`.
  void add(std::uint32_t type, double amount);

  struct Total {
    std::uint32_t type;
    std::int64_t units, fraction, lines, oversized;
  };
  // The totals of the types that have lines, into `out`. False when a sum could pass 64 bits
  // in some order of the lines (the statement's sum then fails or turns into a real): the
  // scope is the statements' to fill.
  bool totals(std::vector<Total>& out) const;

 private:
  struct Sum {
    // The units of the lines above and below zero apart: no order of the lines makes a partial
    // sum beyond either.
    std::int64_t unitsUp = 0, unitsDown = 0, high = 0, low = 0, lines = 0, oversized = 0;
  };
  std::vector<Sum> sums_;  // by type
  bool fits_ = true;
};

// The sums by type of each scope a batch touched. Lines come scope by scope, so a run of one
// scope's lines looks its sums up once; lines of scopes not touched are left out.
template <class Scope, class Hash>
class ScopedSums {
 public:
  ScopedSums(const AccountTypes& types, const std::unordered_set<Scope, Hash>& scopes)
      : types_(types) {
    sums_.reserve(scopes.size());
    for (const Scope& scope : scopes) sums_.emplace(scope, TypeSums{});
  }
  void add(const Scope& scope, std::int64_t gl, double amount) {
    if (into_ == nullptr || !(scope == last_)) {
      const auto at = sums_.find(scope);
      into_ = at == sums_.end() ? nullptr : &at->second;
      last_ = scope;
      if (into_ == nullptr) return;
    }
    if (std::uint32_t type = 0; types_.find(gl, type)) into_->add(type, amount);
  }
  const std::unordered_map<Scope, TypeSums, Hash>& byScope() const { return sums_; }

 private:
  const AccountTypes& types_;
  std::unordered_map<Scope, TypeSums, Hash> sums_;
  Scope last_{};
  TypeSums* into_ = nullptr;  // the sums of last_, when it is touched
};

}  // namespace vantrel::store::batch
