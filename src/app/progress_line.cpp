/*
 * Draws a running count over itself on one terminal line, limited by time and not by the number of
 * calls. update stores the counts and draws only when the quiet start and the redraw interval
 * allow it; finish draws the stored counts once more and ends the line. Nothing here is locked, so
 * one thread at a time may use an object.
 */
#include "app/progress_line.hpp"

#include <unistd.h>

#include <cstdio>

namespace vantrel::app {
namespace {

constexpr std::chrono::seconds kQuietStart{1};
constexpr std::chrono::milliseconds kRedraw{250};

void writeAll(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;  // a progress line that cannot be drawn is not worth failing for
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

ProgressLine::ProgressLine(std::string what, std::string unit)
    : ProgressLine(std::move(what), std::move(unit), 2, ::isatty(2) == 1, &Clock::now) {}

// start_ is read through now_, so now_ must stay declared before start_ in the class: members are
// initialized in declaration order.
ProgressLine::ProgressLine(std::string what, std::string unit, int fd, bool enabled,
                           std::function<Clock::time_point()> now)
    : what_(std::move(what)),
      unit_(std::move(unit)),
      fd_(fd),
      enabled_(enabled),
      now_(std::move(now)),
      start_(now_()) {}

std::string ProgressLine::format(const std::string& what, const std::string& unit,
                                 std::uint64_t done, std::uint64_t total, double seconds) {
  char buf[160];
  std::string out = what + ": " + std::to_string(done);
  // The percentage is cut, not rounded: 2 of 3 gives 200 / 3 = 66. The test also keeps an unknown
  // total out of the division.
  if (total > 0) {
    std::snprintf(buf, sizeof buf, " of %llu %s (%llu%%)", static_cast<unsigned long long>(total),
                  unit.c_str(), static_cast<unsigned long long>(done * 100 / total));
    out += buf;
  } else {
    out += " " + unit;
  }
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::snprintf(buf, sizeof buf, ", %.0f %s/s", rate, unit.c_str());
  out += buf;
  return out;
}

void ProgressLine::update(std::uint64_t done, std::uint64_t total) {
  // Stored even when nothing is drawn, so that finish shows the latest counts and not those of the
  // last drawing.
  done_ = done;
  total_ = total;
  if (!enabled_ || finished_) return;
  const auto now = now_();
  // With a call every 100 ms, the first drawing comes at 1000 ms and the second at 1300 ms, since
  // 1200 is only 200 ms after the first.
  if (now - start_ < kQuietStart || (drawn_ && now - lastDraw_ < kRedraw)) return;
  draw(now);
}

void ProgressLine::finish() {
  if (finished_) return;
  // Set before anything else, so that the destructor's call after an explicit one adds no second
  // line feed.
  finished_ = true;
  if (!drawn_) return;
  draw(now_());
  writeAll(fd_, "\n");
}

void ProgressLine::draw(Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // The line is cleared to its end, so a shorter text leaves no tail of a longer one.
  writeAll(fd_, "\r" + format(what_, unit_, done_, total_, seconds) + "\x1b[K");
  drawn_ = true;
  lastDraw_ = now;
}

}  // namespace vantrel::app
