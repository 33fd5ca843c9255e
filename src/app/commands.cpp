#include "app/commands.hpp"

#include <cstdio>
#include <string>

#include "app/config.hpp"
#include "app/progress_line.hpp"
#include "store/maintenance.hpp"
#include "store/migrate.hpp"

namespace vantrel::app {
namespace {

int failed(const std::string& text) {
  std::fprintf(stderr, "vantrel: %s\n", text.c_str());
  return 1;
}

}  // namespace

int runBackup(const CommandLine& line) {
  const std::string source = readDbPath();
  const std::string& dest = line.operands.at(0);
  long pages = 0;
  ProgressLine progress("backup", "pages");
  auto copied = store::Backup(source, dest, [&](long done, long total) {
    pages = total;
    progress.update(static_cast<std::uint64_t>(done), static_cast<std::uint64_t>(total));
  });
  progress.finish();
  if (!copied) return failed(copied.error().text);
  std::printf("backup: %s copied to %s (%ld pages), integrity ok\n", source.c_str(), dest.c_str(),
              pages);
  return 0;
}

int runCheck(const CommandLine&) {
  const std::string path = readDbPath();
  auto findings = store::IntegrityCheck(path);
  if (!findings) return failed("check: " + path + ": " + findings.error().text);
  if (!findings->empty()) {
    std::printf("integrity: damaged\n");
    for (const std::string& f : *findings) std::printf("  %s\n", f.c_str());
    std::fflush(stdout);
    return failed("check: " + path + " is damaged");
  }
  auto version = store::readSchemaVersion(path);
  if (!version) return failed("check: " + path + ": " + version.error().text);
  const int latest = store::latestSchemaVersion();
  std::printf("integrity: ok\n");
  if (*version > latest) {
    std::printf("schema version: %d (newer than this release's %d; it refuses the file)\n",
                *version, latest);
  } else if (*version < latest) {
    std::printf("schema version: %d (this release upgrades it to %d when it starts)\n", *version,
                latest);
  } else {
    std::printf("schema version: %d (current)\n", *version);
  }
  return 0;
}

}  // namespace vantrel::app
