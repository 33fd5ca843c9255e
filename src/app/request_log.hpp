#pragma once
// The request log (LOG_REQUESTS=1): one line per request after its answer, with its method,
// route pattern, status, body bytes, duration in microseconds and request id, and the id
// echoed in the answer's X-Request-Id. The client's X-Request-Id is used when it is 1 to 128
// printable ASCII characters; otherwise the log makes one.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "app/logger.hpp"
#include "http/server_observer.hpp"

namespace vantrel::app {

class RequestLog {
 public:
  explicit RequestLog(Logger& logger);

  // Sets the answer's X-Request-Id: the client's, when usable, else a new one.
  void start(const http::Request& req, http::Response& res);
  // Logs the request's line.
  void finish(const http::Request& req, const http::Response& res,
              const http::RequestOutcome& outcome);

  // The client's id is used as it is when this holds.
  static bool usableId(std::string_view id);
  // One line, line feed included: {"time":...,"level":"INFO","msg":"request","method":...,
  // "route":...,"status":200,"bytes":15,"duration_us":87,"request_id":...}.
  static std::string formatLine(const timespec& now, std::string_view method,
                                std::string_view route, int status, std::uint64_t bytes,
                                std::uint64_t micros, std::string_view id);

 private:
  Logger& logger_;
  std::string prefix_;  // differs from run to run, so ids of two runs do not meet
  std::atomic<std::uint64_t> next_{1};
};

}  // namespace vantrel::app
