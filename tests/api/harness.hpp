#pragma once
// The API-test harness: starts the built service binary as a child process in a fresh temporary
// directory and talks to it over real loopback sockets with a small blocking HTTP/1.1 client.
// Every socket operation and every wait is bounded, so a faulty server fails a test instead of
// hanging it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel::apitest {

using namespace std::chrono_literals;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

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
    HeaderList env;                     // further variables, set after the ones above
    bool start = true;                  // false: make the directory only; call start() later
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

  // Polls until a TCP connection to 127.0.0.1:port() succeeds (true) or the process has ended
  // or `timeout` has passed (false).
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

 private:
  void readOutput();
  bool reap(bool block);

  Options options_;
  std::string dir_;
  std::string dbPath_;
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

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in the order received
  std::string body;
  std::string error;  // set when the exchange failed (connect, time-out, malformed answer)

  bool ok() const { return error.empty(); }
  // The first header named `name` (ASCII case-insensitive), or empty when there is none.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return headerCount(name) > 0; }
  std::size_t headerCount(std::string_view name) const;
};

// One request on a fresh connection with "Connection: close" (unless `headers` names a
// Connection header itself). "Host" is added unless `headers` has one; "Content-Length" is
// added when `body` is not empty or the method is POST, PUT or PATCH.
HttpResponse request(int port, std::string_view method, std::string_view target,
                     std::string_view body = "", const HeaderList& headers = {});

// One kept-alive connection for several requests, and raw bytes for pipelining and malformed
// requests.
class Client {
 public:
  explicit Client(int port, std::chrono::milliseconds timeout = 20s);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  const std::string& connectError() const { return connectError_; }

  // Sends a request (keep-alive: no Connection header is added) and reads its answer.
  HttpResponse request(std::string_view method, std::string_view target, std::string_view body = "",
                       const HeaderList& headers = {});

  // Sends bytes as they are; false when sending failed.
  bool sendRaw(std::string_view bytes);
  // Reads one answer; `forHead` marks the answer to a HEAD request (no body follows).
  HttpResponse readResponse(bool forHead = false);
  // Reads until the server closes the connection (or the time-out passes) and returns it all.
  std::string readAll();
  // True when the server closes the connection (end of stream or reset) within `timeout`;
  // bytes that arrive before are discarded.
  bool waitClosed(std::chrono::milliseconds timeout);
  // Half-closes the sending side (the server sees end of stream).
  void shutdownWrite();
  void close();

  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  bool fill();  // reads more into buf_; false on end of stream, error or time-out

  int port_;
  int fd_ = -1;
  std::string connectError_;
  std::string buf_;
  std::string readError_;
  bool eof_ = false;
};

// Runs `sql` on the database file at `path`, beside the running server (waiting up to 5 s for
// its locks), and answers the rows, each row's columns as text joined by "|" ("NULL" for a
// null). A failure to open, prepare or step is reported as a test failure.
std::vector<std::string> queryDatabase(const std::string& path, const std::string& sql);
// The first column of the first row of `sql`, or "" when it yields no row.
std::string queryValue(const std::string& path, const std::string& sql);

// The request bytes `request` sends, for tests that send them raw or in pieces.
std::string formatRequest(int port, std::string_view method, std::string_view target,
                          std::string_view body, const HeaderList& headers, bool close);

}  // namespace vantrel::apitest
