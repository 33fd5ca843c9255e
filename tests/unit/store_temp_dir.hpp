#pragma once
// The shared temporary directory under the name the store tests knew it by.

#include "support/store_fixture.hpp"

namespace vantrel::store::testing {

using support::TempDir;

}  // namespace vantrel::store::testing
