/*
 * Checks when a progress line is drawn and what it says. The line writes into a pipe and takes its
 * time from now_, so a test moves the clock, calls update or finish, and compares what drawn()
 * reads back. No test sleeps.
 */
#include "app/progress_line.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

// A progress line drawing into a pipe, on a clock the test moves.
class ProgressLineTest : public ::testing::Test {
 protected:
  // Without O_NONBLOCK the read loop in drawn() would wait forever once the pipe is empty, as the
  // write end is still open.
  void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_NONBLOCK), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  ProgressLine make(bool enabled) {
    return ProgressLine("backup", "pages", fds_[1], enabled, [this] { return now_; });
  }
  std::string drawn() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  int fds_[2];
  ProgressLine::Clock::time_point now_{};
};

TEST_F(ProgressLineTest, QuietDuringTheFirstSecondThenRedrawnInPlace) {
  {
    ProgressLine line = make(true);
    now_ += 900ms;
    line.update(100, 1000);
    EXPECT_EQ(drawn(), "");
    now_ += 200ms;  // 1.1 s
    line.update(550, 1000);
    // 550 pages in 1.1 s make 500 pages/s.
    EXPECT_EQ(drawn(), "\rbackup: 550 of 1000 pages (55%), 500 pages/s\x1b[K");
    now_ += 100ms;  // too soon for another drawing
    line.update(600, 1000);
    EXPECT_EQ(drawn(), "");
    now_ += 800ms;  // 2 s
    line.update(1000, 1000);
    line.finish();
    // The first copy comes from update, 900 ms after the last drawing; the second, with the
    // newline, comes from finish.
    EXPECT_EQ(drawn(),
              "\rbackup: 1000 of 1000 pages (100%), 500 pages/s\x1b[K"
              "\rbackup: 1000 of 1000 pages (100%), 500 pages/s\x1b[K\n");
  }
  // The line's destructor has run by now and must not draw the ending again.
  EXPECT_EQ(drawn(), "");  // finished once
}

TEST_F(ProgressLineTest, ShortRunsAndNonTerminalsPrintNothing) {
  {
    ProgressLine quick = make(true);
    now_ += 500ms;
    quick.update(10);
  }
  {
    ProgressLine off = make(false);
    now_ += 10s;
    off.update(10);
  }
  EXPECT_EQ(drawn(), "");
}

TEST(ProgressLineFormat, UnknownTotalShowsTheCountAndRate) {
  // A total of 0 means unknown, so no percentage appears; 30000 rows in 2.0 s give 15000 rows/s.
  EXPECT_EQ(ProgressLine::format("export", "rows", 30000, 0, 2.0),
            "export: 30000 rows, 15000 rows/s");
}

}  // namespace
}  // namespace vantrel::app
