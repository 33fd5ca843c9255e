/*
 * Answers a scrape with the text of the registry that the whole process shares. The constructor
 * adds two gauges to it as functions, which read /proc when called, and calls into the metrics of
 * the store and the answer cache; Serve itself only renders.
 */
#include "app/metrics_handler.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

#include "core/metrics.hpp"
#include "handler/answer_cache_metrics.hpp"
#include "store/store_metrics.hpp"

namespace vantrel::app {
namespace {

// The second field of statm counts resident pages, hence the page size as factor: 1000 pages of
// 4096 bytes give 4096000. A file that cannot be opened or parsed gives 0.
double residentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  long n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Leaves out "." and ".."; the other entries are named by descriptor number.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return static_cast<double>(n - 1);  // less the one this count opened
}

}  // namespace

MetricsHandler::MetricsHandler() {
  auto& registry = metrics::Registry::global();
  registry.gaugeFunction("process_resident_memory_bytes", "Resident memory size in bytes.",
                         residentBytes);
  registry.gaugeFunction("process_open_fds", "Open file descriptors.", openDescriptors);
  store::metrics::declare();
  handler::answerCacheCounters();
}

void MetricsHandler::Serve(http::Response& w, http::Request&) const {
  w.status = 200;
  w.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.body = metrics::Registry::global().render();
}

}  // namespace vantrel::app
