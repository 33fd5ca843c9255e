#pragma once
// Shared pieces of the fault tests: keys and bodies for ingest load, a direct SQLite handle on
// the server's database file (the "second process" that holds locks and checks what was
// stored), resource limits of a child process, and readings from /proc.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "harness.hpp"

struct sqlite3;

namespace vantrel::faulttest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// True in a build with AddressSanitizer or ThreadSanitizer, where the service binary is slower
// and keeps more memory.
bool sanitized();

// The key of one actual figure: fiscal year, period, department code and GL account code.
struct Key {
  std::int64_t year = 0;
  std::int64_t period = 0;
  std::string dept;
  std::string gl;
};

// The n-th of a sequence of distinct keys that all refer to seeded departments and accounts.
// Streams with different `stream` numbers never share a key.
Key nthKey(int stream, int n);

// An ingest body for `key` with `amount` and `source`.
std::string ingestBody(const Key& key, double amount, std::string_view source = "fault");

// The number of the "amount" member of an answer body, or nothing when there is none.
std::optional<double> amountIn(std::string_view body);

// A connection of this test process to the server's database file.
class StoreFile {
 public:
  explicit StoreFile(const std::string& path);
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  bool ok() const { return db_ != nullptr; }
  // Runs `sql` without parameters; returns the store's message, empty on success.
  std::string exec(const std::string& sql);
  // The amount stored for `key`, or nothing when there is no such row.
  std::optional<double> amount(const Key& key);
  // The number of rows of actuals whose source is `source`.
  std::int64_t countSource(std::string_view source);
  // The first column of the first row of `sql` as text ("" when there is no row).
  std::string scalar(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// Raises this process's soft limit on open files to at least `want` (and the hard limit when
// permitted). Returns the soft limit in force afterwards.
rlim_t raiseOpenFileLimit(rlim_t want);

// Sets limit `resource` of process `pid` (soft value; the hard value stays). True on success.
bool setChildLimit(pid_t pid, int resource, rlim_t soft);

// User plus system CPU time that process `pid` has used so far.
std::chrono::duration<double> cpuTime(pid_t pid);

// A "kB" line of /proc/<pid>/status (VmHWM, VmRSS), in kB, or -1.
long statusKb(pid_t pid, std::string_view field);

// Open descriptors of process `pid`.
int openFdCount(pid_t pid);

// Options for a server on the database file `path` (another server's, for a restart).
apitest::ServerProcess::Options onFile(const std::string& path);

// Waits until `server` accepts connections; sanitizer builds get longer.
bool startReady(apitest::ServerProcess& server);

// Fails the current test when the server reported a sanitizer finding on standard error (a data
// race under ThreadSanitizer does not stop the process).
void expectNoSanitizerReport(const apitest::ServerProcess& server);

// A time-out scaled for sanitizer builds.
std::chrono::milliseconds scaled(std::chrono::milliseconds base);

// Prints a figure the report quotes, in a form that is easy to find in the test log.
void figure(std::string_view name, std::string_view value);

}  // namespace vantrel::faulttest
