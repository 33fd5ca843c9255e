#include "app/process_limits.hpp"

#include <malloc.h>
#include <sys/resource.h>

namespace vantrel::app {

namespace {
constexpr int kLargeBlockBytes = 256 * 1024;
}  // namespace

bool raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur == lim.rlim_max) return true;
  lim.rlim_cur = lim.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

void returnLargeBlocksOnFree() {
  // Setting the threshold turns its automatic adjustment off.
  mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
}

}  // namespace vantrel::app
