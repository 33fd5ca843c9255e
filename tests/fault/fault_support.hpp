#pragma once
// Shared pieces of the fault tests: keys and bodies for ingest load, the server's database file
// opened by this process (the "second process" that holds locks and checks what was stored),
// resource limits of a child process, and readings from /proc.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/database_file.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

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

// The server's database file opened by this test process, with the question the fault
// tests ask of it.
class StoreFile : public support::DatabaseFile {
 public:
  using DatabaseFile::DatabaseFile;
  // The amount stored for `key`, or nothing when there is no such row.
  std::optional<double> amount(const Key& key);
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
support::ServerProcess::Options onFile(const std::string& path);

// Waits until `server` accepts connections; sanitizer builds get longer.
bool startReady(support::ServerProcess& server);

// Fails the current test when the server reported a sanitizer finding on standard error (a data
// race under ThreadSanitizer does not stop the process).
void expectNoSanitizerReport(const support::ServerProcess& server);

// A time-out scaled for sanitizer builds.
std::chrono::milliseconds scaled(std::chrono::milliseconds base);

// Prints a figure the report quotes, in a form that is easy to find in the test log.
void figure(std::string_view name, std::string_view value);

}  // namespace vantrel::faulttest
