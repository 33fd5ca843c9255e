#pragma once
// A progress line on standard error for a long command (backup, import, export): the count
// done, the total when known, and the rate, redrawn in place. Only on a terminal, and only once
// the work has taken more than a second; a short run prints nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vantrel::app {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  // `what` names the work ("backup"), `unit` what is counted ("pages"). Draws on `fd` when
  // `enabled`; the default is standard error when it is a terminal. `now` is the clock (tests
  // pass their own).
  ProgressLine(std::string what, std::string unit);
  ProgressLine(std::string what, std::string unit, int fd, bool enabled,
               std::function<Clock::time_point()> now);
  ~ProgressLine() { finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // `done` so far, of `total` (0: unknown). Cheap when nothing is drawn.
  void update(std::uint64_t done, std::uint64_t total = 0);
  // Draws the last count and ends the line, when a line was drawn at all.
  void finish();

  // The text of one drawing, without the carriage return: "backup: 512 of 1024 pages (50%),
  // 256 pages/s".
  static std::string format(const std::string& what, const std::string& unit, std::uint64_t done,
                            std::uint64_t total, double seconds);

 private:
  void draw(Clock::time_point now);

  std::string what_;
  std::string unit_;
  int fd_;
  bool enabled_;
  std::function<Clock::time_point()> now_;
  Clock::time_point start_;
  Clock::time_point lastDraw_{};
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  bool drawn_ = false;
  bool finished_ = false;
};

}  // namespace vantrel::app
