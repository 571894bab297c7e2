// Geographic coordinates as field instruments write them: WGS84 decimal
// degrees, the degrees-and-minutes form of GPS loggers, and NMEA GGA
// sentences.
#pragma once

#include <optional>
#include <string_view>

#include "qxem/expected.h"

namespace qxem::geo {

enum class Axis { kLatitude, kLongitude };

// Decimal degrees, north and east positive (-2.3445), or degrees and
// minutes followed by the hemisphere, as loggers write them:
// "5224.461265N" is 52 degrees 24.461265 minutes north, 52.407688 degrees;
// "00220.673206W" is -2.344553 degrees.
Expected<double> ParseDegrees(std::string_view text, Axis axis);

struct GgaFix {
  double latitude = 0.0;   // degrees
  double longitude = 0.0;  // degrees
  std::optional<double> altitude_m;  // above mean sea level, when given
};

// One GGA sentence of any talker ("$GPGGA", "$GNGGA", ...) with its
// checksum, which must match; a sentence without a fix is an error.
Expected<GgaFix> ParseGga(std::string_view sentence);

}  // namespace qxem::geo
