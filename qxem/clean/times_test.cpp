/*
 * Checks ParseTime against texts with known results: accepted ones must give both the right
 * seconds and the right form, refused ones an error.
 */
#include "qxem/clean/times.h"

#include <gtest/gtest.h>

namespace qxem::clean {
namespace {

TEST(ParseTime, TheFormsLoggersWrite) {
  // The last three 2026 rows are one instant: 15:11:43.5 at +02:00 and 08:11:43.5 at -0500 are
  // both 13:11:43.5 UTC, so the offset is subtracted.
  const std::tuple<const char*, double, TimeForm> cases[] = {
      {"3605.5", 3605.5, TimeForm::kSeconds},
      {"13:11:43.46", 13 * 3600 + 11 * 60 + 43.46, TimeForm::kTimeOfDay},
      {"9:05", 9 * 3600 + 5 * 60, TimeForm::kTimeOfDay},
      {"1970-01-01T00:00:00Z", 0.0, TimeForm::kIso8601},
      {"2026-05-04T13:11:43.5Z", 1777900303.5, TimeForm::kIso8601},
      {"2026-05-04 15:11:43.5+02:00", 1777900303.5, TimeForm::kIso8601},
      {"2026-05-04T08:11:43.5-0500", 1777900303.5, TimeForm::kIso8601},
      {"2000-02-29T00:00:00Z", 951782400.0, TimeForm::kIso8601},
  };
  for (const auto& [text, seconds, form] : cases) {
    auto t = ParseTime(text);
    ASSERT_TRUE(t) << text << ": " << t.error().message;
    EXPECT_DOUBLE_EQ(t->seconds, seconds) << text;
    EXPECT_EQ(t->form, form) << text;
  }
}

TEST(ParseTime, RefusesWhatIsNotATime) {
  // February 30 passes a plain 1 to 31 check on the day; refusing it takes the month's length.
  for (const char* text : {"", "13:61:00", "25:00:00", "13:11:43.", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00",
                           "2026-05-04T13:11:43 UTC", "noon", "inf", "1e400"}) {
    EXPECT_FALSE(ParseTime(text)) << text;
  }
}

}  // namespace
}  // namespace qxem::clean
