#pragma once
// The built service binary as a child process: a fresh temporary directory as its working
// directory, its environment, its output, signals and its end. Every wait is bounded, so a
// faulty server fails a test instead of hanging it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel::support {

using namespace std::chrono_literals;

class PgDatabase;

// How a child process ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` holds its status
  int code = -1;
  int signal = 0;         // the signal that ended it, when it did not exit
  bool timedOut = false;  // it did not end in time and was killed with SIGKILL
};

class ServerProcess {
 public:
  struct Options {
    std::optional<std::string> dbPath;  // DB_PATH; default "<dir>/test.db"
    bool unsetDbPath = false;           // leave DB_PATH out of the environment
    std::optional<std::string> port;    // PORT; default a port that was free a moment ago
    bool unsetPort = false;             // leave PORT out of the environment
    std::vector<std::pair<std::string, std::string>> env;  // further variables, set last
    // DATABASE_URL. By default, when the tests run on PostgreSQL (VANTREL_TEST_DATABASE_URL),
    // the database that stands for dbPath (support/pg_database.hpp).
    std::optional<std::string> databaseUrl;
    bool start = true;  // false: make the directory only; call start() later
  };

  // Makes the temporary directory and (unless options.start is false) starts the binary with
  // it as working directory. Construct it on the thread that also destroys it: the child is
  // killed when that thread ends.
  explicit ServerProcess(Options options);
  ServerProcess() : ServerProcess(Options{}) {}
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the binary (once). Returns false when fork or exec failed.
  bool start();

  // Polls until a TCP connection to 127.0.0.1:port() reaches this child's listener (true) or
  // the process has ended or `timeout` has passed (false). A child that lost its port to
  // another process before binding it is restarted on another port.
  bool waitReady(std::chrono::milliseconds timeout = 10s);

  // Sends `sig` to the child, if it still runs.
  void signal(int sig);

  // Waits for the child to end. After `timeout` it is killed with SIGKILL and reaped.
  ExitStatus wait(std::chrono::milliseconds timeout = 20s);

  // True while the child has not ended (does not reap it).
  bool running();

  // What the child wrote so far. The lines of standard output are complete lines without
  // their line feed; a last line without a line feed is left out until the child has ended.
  std::string stdoutText() const;
  std::vector<std::string> stdoutLines() const;
  std::string stderrText() const;

  // Waits until standard output holds at least `count` complete lines or the child has ended.
  bool waitForLines(std::size_t count, std::chrono::milliseconds timeout = 10s) const;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }  // 0 when PORT was set to a text that is not a number
  const std::string& portText() const { return portText_; }
  const std::string& dir() const { return dir_; }
  const std::string& dbPath() const { return dbPath_; }
  // The DATABASE_URL the child gets; empty on SQLite.
  const std::string& databaseUrl() const { return databaseUrl_; }
  // What the start line's "db" attribute names: the file, or "postgresql" (never the URL).
  std::string storeName() const { return databaseUrl_.empty() ? dbPath_ : "postgresql"; }

 private:
  void readOutput();
  bool reap(bool block);

  Options options_;
  std::string dir_;
  std::string dbPath_;
  std::shared_ptr<PgDatabase> database_;  // see Options::databaseUrl
  std::string databaseUrl_;
  std::string portText_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
  int outFd_ = -1;
  int errFd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string out_;
  std::string err_;
  bool outputDone_ = false;
};

// A port on which nothing listened at the moment of the call.
int freePort();

}  // namespace vantrel::support
