// Times of readings as loggers and instruments write them.
#pragma once

#include <string_view>

#include "qxem/expected.h"

namespace qxem::clean {

enum class TimeForm { kSeconds, kTimeOfDay, kIso8601 };

struct Time {
  double seconds = 0.0;  // since midnight for a time of day, since 1970 for ISO 8601
  TimeForm form = TimeForm::kSeconds;
};

// "3605.5" (seconds), "13:11:43.46" (a time of day), or ISO 8601 as
// "2026-05-04T13:11:43.46Z", "2026-05-04 13:11:43+02:00" (a date and time;
// without a zone it is taken as written).
Expected<Time> ParseTime(std::string_view text);

}  // namespace qxem::clean
