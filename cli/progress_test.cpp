/*
 * Drives the progress line with a clock moved by hand and a string as the terminal, so the timing
 * rules are checked without waiting.
 */
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace qxem::cli {
namespace {

// The lambdas hold this object's address, so it must outlive the Progress it makes. Starting at
// 100 shows that only the time since construction counts.
struct Terminal {
  double now = 100.0;
  std::string shown;
  Progress Make(bool enabled, std::optional<std::uint64_t> total) {
    return Progress(enabled, total, [this] { return now; }, [this](std::string_view s) { shown += s; });
  }
};

TEST(Progress, SilentForTheFirstSecondThenEveryQuarter) {
  Terminal t;
  Progress p = t.Make(true, 1000);
  t.now += 0.9;
  p.Update(900, 90);
  EXPECT_EQ(t.shown, "");
  t.now += 0.1;
  p.Update(1000, 100);
  // 100 of 1000 bytes in 1 s leave 900 / 100 = 9 s.
  EXPECT_EQ(t.shown, "\r1000 rows, 1000 rows/s, 0:09 left\x1b[K");
  t.shown.clear();
  t.now += 0.1;
  p.Update(1100, 110);
  EXPECT_EQ(t.shown, "");
  // Now 0.3 s after the last drawing, past the quarter second that held back the update before.
  t.now += 0.2;
  p.Update(1300, 130);
  EXPECT_NE(t.shown, "");
  t.shown.clear();
  p.Finish();
  EXPECT_EQ(t.shown, "\r\x1b[K");
}

TEST(Progress, NeverWhenDisabledAndNoEraseWhenNothingShown) {
  Terminal t;
  Progress p = t.Make(false, 1000);
  t.now += 10;
  p.Update(5, 5);
  p.Finish();
  EXPECT_EQ(t.shown, "");
  Progress quick = t.Make(true, std::nullopt);
  quick.Update(5, 5);
  quick.Finish();
  EXPECT_EQ(t.shown, "");
}

TEST(Progress, TimeLeftOnlyWhenTheSizeIsKnown) {
  EXPECT_EQ(Progress::Describe(50000, 2.0, 1000, std::nullopt), "50000 rows, 25000 rows/s");
  EXPECT_EQ(Progress::Describe(50000, 2.0, 1000, 3000), "50000 rows, 25000 rows/s, 0:04 left");
  // 1 / 4000 rounds to 0 rows/s, and 4000 * 3 / 1 = 12000 s is 3:20:00.
  EXPECT_EQ(Progress::Describe(1, 4000.0, 1, 4), "1 rows, 0 rows/s, 3:20:00 left");
}

}  // namespace
}  // namespace qxem::cli
