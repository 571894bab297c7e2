/*
 * Tests that blocks survive the way through the file unchanged, that the spool can be read again
 * and then written to, and that flagged stations can be packed alone. Block makes stations whose
 * values follow from their file line, so a reading that comes back from the wrong place shows up
 * in the comparison.
 */
#include "qxem/clean/reading_spool.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qxem::clean {
namespace {

// Odd stations are flagged as base, and station 1 has no second reading, so it stays NaN. The
// values 0.1 * line and -1e-300 would show a loss of digits. x and line are filled only to prove
// that the spool drops them.
Stations Block(std::size_t first_line, std::size_t n) {
  Stations s;
  s.Shape(3, 2);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = s.Add(first_line + i);
    s.base[k] = (i % 2) != 0;
    s.time[k] = 100.0 + static_cast<double>(first_line + i);
    s.at(k, 0) = 0.1 * static_cast<double>(first_line + i);
    if (i != 1) s.at(k, 1) = -1e-300;
    s.x[k] = 5.0;
    s.line[k] = "7";
  }
  return s;
}

// Every block read back as written, as often as wanted, without its text,
// position or line; a block's first n stations alone when told so.
TEST(ReadingSpool, BlocksReadBackInOrderAsOftenAsWanted) {
  ReadingSpool spool;
  const Stations a = Block(2, 5), b = Block(40, 3);
  const std::vector<double> lat{1, 2, 3, 4, 5}, lon{-1, -2, -3, -4, std::nan("")};
  spool.Write(a, lat, lon, 5);
  // Only 2 of b's 3 stations are written, and lat and lon are longer than that: n alone decides.
  spool.Write(b, lat, lon, 2);
  EXPECT_EQ(spool.blocks(), 2u);
  for (int round = 0; round < 2; ++round) {
    spool.Rewind();
    Stations s;
    std::vector<double> la, lo;
    ASSERT_TRUE(spool.Read(s, la, lo));
    EXPECT_EQ(s.file_line, a.file_line);
    EXPECT_EQ(s.base, a.base);
    EXPECT_EQ(s.time, a.time);
    ASSERT_EQ(s.value.size(), a.value.size());
    for (std::size_t k = 0; k < s.value.size(); ++k) {
      EXPECT_TRUE(s.value[k] == a.value[k] || (std::isnan(s.value[k]) && std::isnan(a.value[k]))) << k;
    }
    EXPECT_EQ(la, lat);
    // NaN is unequal to itself, so lo is checked by element rather than as a whole vector.
    EXPECT_EQ(lo[3], -4.0);
    EXPECT_TRUE(std::isnan(lo[4]));
    EXPECT_EQ(s.columns, 0u);
    EXPECT_EQ(s.channels, 2u);
    EXPECT_TRUE(std::isnan(s.x[0]));
    EXPECT_EQ(s.line[0], "");
    // 5 stations of 2 channels give 10 flags.
    EXPECT_EQ(s.changed, std::vector<unsigned char>(10, 0));
    ASSERT_TRUE(spool.Read(s, la, lo));
    EXPECT_EQ(s.file_line, (std::vector<std::size_t>{40, 41}));
    EXPECT_EQ(la, (std::vector<double>{1, 2}));
    EXPECT_FALSE(spool.Read(s, la, lo));
  }
  // Written to after being read: the new block comes after the others.
  spool.Write(a, lat, lon, 1);
  spool.Rewind();
  Stations s;
  std::vector<double> la, lo;
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(spool.Read(s, la, lo));
  EXPECT_EQ(s.file_line, std::vector<std::size_t>{2});
  EXPECT_FALSE(spool.Read(s, la, lo));
}

// A block of the flagged stations alone (the base's), in order.
TEST(ReadingSpool, TheStationsFlaggedAlone) {
  ReadingSpool spool;
  const Stations a = Block(2, 5);
  const std::vector<double> lat{1, 2, 3, 4, 5}, lon{-1, -2, -3, -4, -5};
  std::string bytes;
  ReadingSpool::Pack(a, lat, lon, 4, bytes, &a.base);
  spool.Append(bytes);
  // The first station is not flagged, so this block is a header with no stations; it still counts
  // as a block and is read back as an empty one.
  ReadingSpool::Pack(a, lat, lon, 1, bytes, &a.base);
  spool.Append(bytes);
  spool.Rewind();
  Stations s;
  std::vector<double> la, lo;
  ASSERT_TRUE(spool.Read(s, la, lo));
  EXPECT_EQ(s.file_line, (std::vector<std::size_t>{3, 5}));
  EXPECT_EQ(s.base, (std::vector<unsigned char>{1, 1}));
  EXPECT_EQ(s.time, (std::vector<double>{103, 105}));
  ASSERT_EQ(s.value.size(), 4u);
  EXPECT_EQ(s.value[0], a.at(1, 0));
  EXPECT_TRUE(std::isnan(s.value[1]));
  EXPECT_EQ(s.value[2], a.at(3, 0));
  EXPECT_EQ(s.value[3], a.at(3, 1));
  EXPECT_EQ(la, (std::vector<double>{2, 4}));
  EXPECT_EQ(lo, (std::vector<double>{-2, -4}));
  ASSERT_TRUE(spool.Read(s, la, lo));
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(spool.Read(s, la, lo));
}

// With nothing written there is no file yet: Rewind returns early and Read stops at 0 of 0 blocks.
TEST(ReadingSpool, AnEmptySpoolHasNoBlocks) {
  ReadingSpool spool;
  spool.Rewind();
  Stations s;
  std::vector<double> la, lo;
  EXPECT_FALSE(spool.Read(s, la, lo));
}

}  // namespace
}  // namespace qxem::clean
