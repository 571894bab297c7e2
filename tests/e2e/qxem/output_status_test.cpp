// The exit status when standard output fails: a reader that left is 141
// without a message (as coreutils end, killed by SIGPIPE), a full disk or
// a closed descriptor is status 1 with its line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

std::string Survey(int rows) {
  std::string s = "x,HCP10f6400h0,VCP10f6400h0\n";
  for (int i = 0; i < rows; ++i) s += std::to_string(i) + "," + std::to_string(20 + i % 5) + ",18\n";
  return s;
}

TEST(OutputStatus, EachWayStandardOutputFails) {
  TempDir dir;
  dir.Write("s.csv", Survey(40));
  dir.Write("m.csv", "layer1\n10\n");
  struct Case {
    std::vector<std::string> args;
    Stdout to;
    int status;
    std::string err;
  };
  const std::string invert = dir.Path("s.csv");
  const Case cases[] = {
      {{"invert", "--layers", "1", invert}, Stdout::kClosedPipe, 141, ""},
      {{"invert", "--layers", "1", invert}, Stdout::kDevFull, 1, "qxem invert: <stdout>: No space left on device\n"},
      {{"invert", "--layers", "1", invert}, Stdout::kClosed, 1, "qxem invert: <stdout>: Bad file descriptor\n"},
      {{"forward", dir.Path("m.csv")}, Stdout::kClosedPipe, 141, ""},
      {{"--help"}, Stdout::kClosedPipe, 141, ""},
      {{"invert", "--help"}, Stdout::kDevFull, 1, "qxem: <stdout>: write failed\n"},
  };
  for (const Case& c : cases) {
    const Outcome run = RunQxem(c.args, InDir("", c.to));
    EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(run.err, c.err) << c.args[0] << " " << c.args.back();
  }
}

}  // namespace
}  // namespace qxem::e2e
