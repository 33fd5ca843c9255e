/*
 * Builds ingest keys and bodies for load, reads stored amounts back through SQLite, and measures
 * or limits another process from outside. A key from nthKey can be written into a body by
 * ingestBody and later looked up by StoreFile::amount, so a test can compare what it sent with
 * what was stored. The process helpers work on a pid through /proc and prlimit, and report failure
 * in their return value. Waits pass through scaled, which depends on how this test program was
 * built.
 */
#include "fault_support.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vantrel::faulttest {

namespace {

constexpr std::array<std::string_view, 5> kDepts = {"ENG", "SALES", "MKTG", "FINANCE", "PRODUCT"};
constexpr std::array<std::string_view, 12> kAccounts = {
    "4000", "4100", "5000", "5100", "6100", "6110", "6120", "6300", "6310", "6400", "6500", "6600"};
// 720 keys: 12 periods, 5 departments, 12 accounts. The divisors in nthKey rely on these sizes, so
// change them together with the arrays.
constexpr int kKeysPerYear = 12 * 5 * 12;

}  // namespace

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// Splits n into digits: period fastest, then account, department and year. For stream 2, n = 875
// gives year 3201 and i = 155, hence period 12, account "4000" and department "SALES". A stream
// owns 100 years, so n must stay within 0 to 71999 to keep streams apart.
Key nthKey(int stream, int n) {
  Key k;
  k.year = 3000 + static_cast<std::int64_t>(stream) * 100 + n / kKeysPerYear;
  const int i = n % kKeysPerYear;
  k.period = i % 12 + 1;
  k.gl = std::string(kAccounts[static_cast<std::size_t>(i / 12 % 12)]);
  k.dept = std::string(kDepts[static_cast<std::size_t>(i / 144)]);
  return k;
}

std::string ingestBody(const Key& key, double amount, std::string_view source) {
  char num[64];
  // Seventeen significant digits let a finite double survive the trip through text unchanged.
  std::snprintf(num, sizeof num, "%.17g", amount);
  // The strings go in unescaped, so they must hold no quotes or backslashes.
  return R"({"fiscal_year":)" + std::to_string(key.year) + R"(,"fiscal_period":)" +
         std::to_string(key.period) + R"(,"dept_code":")" + key.dept + R"(","gl_code":")" + key.gl +
         R"(","amount":)" + num + R"(,"currency":"DKK","source":")" + std::string(source) + R"("})";
}

std::optional<double> amountIn(std::string_view body) {
  constexpr std::string_view kMember = "\"amount\":";
  const auto at = body.find(kMember);
  if (at == std::string_view::npos) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise; 40 characters are ample for a
  // %.17g number.
  const std::string rest(body.substr(at + kMember.size(), 40));
  char* end = nullptr;
  const double v = std::strtod(rest.c_str(), &end);
  if (end == rest.c_str()) return std::nullopt;
  return v;
}

// An empty result also covers a missing handle, a failed prepare and a failed step, such as on a
// locked database, so alone it does not prove the row is absent.
std::optional<double> StoreFile::amount(const Key& key) {
  sqlite3* db = handle();
  if (!db) return std::nullopt;
  static constexpr const char* kSql =
      "SELECT a.amount FROM actuals a JOIN departments d ON d.id = a.department_id "
      "JOIN gl_accounts g ON g.id = a.gl_account_id WHERE a.fiscal_year = ? AND "
      "a.fiscal_period = ? AND d.code = ? AND g.code = ?";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kSql, -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
  sqlite3_bind_int64(stmt, 1, key.year);
  sqlite3_bind_int64(stmt, 2, key.period);
  sqlite3_bind_text(stmt, 3, key.dept.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 4, key.gl.c_str(), -1, SQLITE_TRANSIENT);
  std::optional<double> out;
  if (sqlite3_step(stmt) == SQLITE_ROW) out = sqlite3_column_double(stmt, 0);
  // Finalizing also ends the statement's read, which could otherwise keep a lock on the file.
  sqlite3_finalize(stmt);
  return out;
}

rlim_t raiseOpenFileLimit(rlim_t want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur >= want) return lim.rlim_cur;
  rlimit raised = lim;
  raised.rlim_cur = want;
  if (raised.rlim_max < want) raised.rlim_max = want;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    raised.rlim_cur = lim.rlim_max;  // no privilege for a higher hard limit: take what exists
    raised.rlim_max = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  // Read again because either setrlimit call may have failed. With hard limit 4096, want 8000 and
  // no privilege, the result is 4096, so callers must check it.
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

bool setChildLimit(pid_t pid, int resource, rlim_t soft) {
  rlimit lim{};
  if (prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &lim) != 0) return false;
  lim.rlim_cur = soft;
  // The kernel rejects a soft limit above the hard one, so the hard limit rises when needed.
  // Descriptors already open survive a lower limit; only new ones are refused.
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < soft) lim.rlim_max = soft;
  return prlimit(pid, static_cast<__rlimit_resource>(resource), &lim, nullptr) == 0;
}

std::chrono::duration<double> cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields after it are counted from its ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::chrono::duration<double>(-1);
  // Skips ")" and the blank, so reading starts at field 3; eleven skips then lead to utime and
  // stime, fields 14 and 15.
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return std::chrono::duration<double>(static_cast<double>(utime + stime) / ticks);
}

long statusKb(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon check stops a field name from matching a longer one that starts the same way.
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

int openFdCount(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (!dir) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    // Skips the "." and ".." entries, which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
  return sanitized() ? base * 3 : base;
}

support::ServerProcess::Options onFile(const std::string& path) {
  support::ServerProcess::Options options;
  options.dbPath = path;
  return options;
}

bool startReady(support::ServerProcess& server) {
  return server.waitReady(scaled(10s));
}

// Sees only what has been written to standard error so far, so call it after the work under test.
void expectNoSanitizerReport(const support::ServerProcess& server) {
  const std::string err = server.stderrText();
  for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                           "ERROR: LeakSanitizer", "runtime error:"}) {
    const auto at = err.find(mark);
    EXPECT_EQ(at, std::string::npos) << err.substr(at == std::string::npos ? 0 : at, 4000);
  }
}

void figure(std::string_view name, std::string_view value) {
  std::printf("[ figure   ] %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
              static_cast<int>(value.size()), value.data());
  // Flushed at once so the figure is not lost if the test program later crashes.
  std::fflush(stdout);
}

}  // namespace vantrel::faulttest
