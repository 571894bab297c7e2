// -j beyond the cores runs as many threads as cores, without a word from
// the thread library, and gives the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

TEST(JobsOption, ManyMoreThanTheCoresIsQuietAndTheSame) {
  TempDir dir;
  dir.Write("m.csv", "x,layer1,layer2,depth1\n0,20,5,3\n1,30,5,2\n2,10,40,1\n");
  ASSERT_EQ(RunQxem({"forward", dir.Path("m.csv"), "-o", dir.Path("s.csv")}).status, 0);
  const std::vector<std::string> commands[] = {
      {"forward", dir.Path("m.csv")},
      {"invert", dir.Path("s.csv")},
      {"invert", "--lateral", "1", dir.Path("s.csv")},
  };
  for (const auto& command : commands) {
    std::vector<std::string> one = command, many = command;
    one.insert(one.end(), {"-j", "1"});
    many.insert(many.end(), {"-j", "4096"});
    const Outcome a = RunQxem(one), b = RunQxem(many);
    EXPECT_EQ(b.status, 0) << command.back();
    // Nothing beyond what one thread says (a poor fit's line, say).
    EXPECT_EQ(b.err, a.err) << command.back();
    EXPECT_EQ(a.out, b.out) << command.back();
  }
  const Outcome over = RunQxem({"forward", dir.Path("m.csv"), "-j", "4097"});
  EXPECT_EQ(over.status, 2);
  EXPECT_NE(over.err.find("--jobs: Value 4097 not in range 0 to 4096"), std::string::npos) << over.err;
}

}  // namespace
}  // namespace qxem::e2e
