/*
 * Tests the reading of a single coordinate, as signed decimal degrees or as degrees and minutes
 * with a hemisphere letter, and of a position from a GGA sentence. Good inputs are compared with
 * values worked out by hand, and malformed ones must come back as an error. Where several faults
 * could cause the refusal, the message is compared too.
 */
#include "qxem/geo/degrees.h"

#include <gtest/gtest.h>

#include <string>

namespace qxem::geo {
namespace {

// One accepted text with its axis and the signed result, south and west being negative.
struct Case {
  const char* text;
  Axis axis;
  double degrees;
};

TEST(ParseDegrees, DecimalAndLoggerForms) {
  const Case cases[] = {
      {"52.40768775", Axis::kLatitude, 52.40768775},
      {" -2.3445534 ", Axis::kLongitude, -2.3445534},
      {"+7.5", Axis::kLongitude, 7.5},
      {"5224.461265N", Axis::kLatitude, 52.0 + 24.461265 / 60.0},
      {"5224.461265S", Axis::kLatitude, -(52.0 + 24.461265 / 60.0)},
      {"00220.673206W", Axis::kLongitude, -(2.0 + 20.673206 / 60.0)},
      {"220.673206e", Axis::kLongitude, 2.0 + 20.673206 / 60.0},
      {"17959.999E", Axis::kLongitude, 179.0 + 59.999 / 60.0},
  };
  for (const Case& c : cases) {
    // The digits before the last two whole ones are the degrees: 5224.461265 is 52 degrees and
    // 24.461265 minutes, about 52.40769.
    auto v = ParseDegrees(c.text, c.axis);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_DOUBLE_EQ(*v, c.degrees) << c.text;
  }
}

TEST(ParseDegrees, RefusesWhatIsNotACoordinate) {
  const std::pair<const char*, Axis> cases[] = {
      {"5224.461265", Axis::kLatitude},    // degrees and minutes without the hemisphere
      {"91", Axis::kLatitude},           {"-180.5", Axis::kLongitude},
      {"52.4074N", Axis::kLatitude},       // too few digits for degrees and minutes
      {"5224.46E", Axis::kLatitude},       // a longitude's letter on a latitude
      {"5274.1N", Axis::kLatitude},        // 74 minutes
      {"9130.0N", Axis::kLatitude},      {"abc", Axis::kLatitude},
      {"", Axis::kLongitude},            {"nan", Axis::kLongitude},
      {"-5224.46N", Axis::kLatitude},
  };
  for (const auto& [text, axis] : cases) EXPECT_FALSE(ParseDegrees(text, axis)) << text;
}

TEST(ParseGga, ReadsAFixAndChecksItsChecksum) {
  auto fix = ParseGga("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47");
  ASSERT_TRUE(fix) << fix.error().message;
  EXPECT_DOUBLE_EQ(fix->latitude, 48.0 + 7.038 / 60.0);
  EXPECT_DOUBLE_EQ(fix->longitude, 11.0 + 31.0 / 60.0);
  ASSERT_TRUE(fix->altitude_m);
  EXPECT_DOUBLE_EQ(*fix->altitude_m, 545.4);

  // The sentence is the one above with only the stated checksum changed, so nothing else can cause
  // the refusal.
  auto bad = ParseGga("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*48");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "the GGA sentence's checksum is 48 but its bytes give 47");
  // One digit of the latitude changed, the checksum kept.
  EXPECT_FALSE(ParseGga("$GPGGA,123519,4807.039,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47"));
  // A sentence that ends without a checksum is refused, and so is one of another type.
  EXPECT_FALSE(ParseGga("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"));
  EXPECT_FALSE(ParseGga("$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A"));
}

TEST(ParseGga, NoFixIsAnError) {
  // Quality 0; the checksum is right for these bytes.
  std::string s = "GNGGA,000001,,,,,0,00,99.9,,M,,M,,";
  unsigned sum = 0;
  // The checksum is the XOR of the bytes between the dollar sign and the asterisk, so it stays
  // within two hex digits.
  for (char c : s) sum ^= static_cast<unsigned char>(c);
  // Room for the asterisk, two hex digits and the terminating zero.
  char tail[4];
  std::snprintf(tail, sizeof tail, "*%02X", sum);
  auto fix = ParseGga("$" + s + tail);
  ASSERT_FALSE(fix);
  EXPECT_EQ(fix.error().message, "the GGA sentence has no fix (quality 0)");
}

}  // namespace
}  // namespace qxem::geo
