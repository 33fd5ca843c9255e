#pragma once
// The two reference records. They are kept beside the reference repository but cross every
// layer: the reference endpoints decode request bodies straight into them.

#include <cstdint>
#include <string>

namespace vantrel::store {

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
  std::string Type;
  bool FavourHigh = false;
  bool Active = false;
};

}  // namespace vantrel::store
