// qxem invert on reading cells that are not finite (inf, -inf, or beyond a
// double's range, as an instrument may mark an over-range reading): each is
// left out as an empty cell would be, and their count is told in one line
// on standard error at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

const char kHeader[] = "x,HCP10f6400h0,HCP10f6400h0_err,VCP10f6400h0,HCP20f1600h0\n";

TEST(InvertNotFiniteCells, AreLeftOutAsEmptyAndCounted) {
  const std::vector<std::string> invert = {"invert", "--layers", "1"};
  const Outcome empty = RunQxem(invert, Input(std::string(kHeader) + "1,15.27,,17.62,15.27\n2,,0.5,17.6,15.3\n3,15.2,,,15.2\n"));
  const Outcome marked =
      RunQxem(invert, Input(std::string(kHeader) + "1,15.27,inf,17.62,15.27\n2,-inf,0.5,17.6,15.3\n3,15.2,,1e400,15.2\n"));
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.err, "");
  EXPECT_EQ(marked.status, 0) << marked.err;
  EXPECT_EQ(marked.out, empty.out);
  EXPECT_EQ(marked.err,
            "qxem invert: 3 reading cells were not finite (inf, or beyond a double's range): left out as empty\n");

  const Outcome one = RunQxem(invert, Input(std::string(kHeader) + "1,15.27,,17.62,-1e999\n"));
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.err,
            "qxem invert: 1 reading cell was not finite (inf, or beyond a double's range): left out as empty\n");
}

TEST(InvertNotFiniteCells, JsonLinesNumbersBeyondRangeFollowTheSameRule) {
  TempDir dir;
  dir.Write("big.jsonl", "{\"x\": 1, \"readings\": {\"HCP10f6400h0\": {\"eca\": 15.27}, "
                         "\"VCP10f6400h0\": {\"eca\": 1e400}, \"HCP20f1600h0\": {\"eca\": 15.27}}}\n");
  dir.Write("none.jsonl", "{\"x\": 1, \"readings\": {\"HCP10f6400h0\": {\"eca\": 15.27}, "
                          "\"VCP10f6400h0\": {\"eca\": null}, \"HCP20f1600h0\": {\"eca\": 15.27}}}\n");
  const Outcome big = RunQxem({"invert", "--layers", "1", dir.Path("big.jsonl")});
  const Outcome none = RunQxem({"invert", "--layers", "1", dir.Path("none.jsonl")});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(big.status, 0) << big.err;
  EXPECT_EQ(big.out, none.out);
  EXPECT_EQ(big.err,
            "qxem invert: 1 reading cell was not finite (inf, or beyond a double's range): left out as empty\n");
}

}  // namespace
}  // namespace qxem::e2e
