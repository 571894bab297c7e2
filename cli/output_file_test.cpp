#include "cli/output_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/errors.h"

namespace qxem::cli {
namespace {

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qxem_output_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    for (const std::string& name : Entries()) ::unlink((dir_ + "/" + name).c_str());
    ::rmdir(dir_.c_str());
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(OutputFileTest, NothingUnderTheNameUntilCommitted) {
  {
    OutputFile out(dir_ + "/out.csv");
    out.Write("a,b\n");
    out.Write(std::string(1 << 20, 'x'));  // more than the buffer
    out.Flush();
    const auto during = Entries();
    ASSERT_EQ(during.size(), 1u);
    EXPECT_NE(during[0], "out.csv");  // the temporary, beside it
    out.Commit();
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.csv"});
  EXPECT_EQ(Read("out.csv").size(), 4u + (1u << 20));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/out.csv").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(OutputFileTest, AFailureLeavesNeitherFileNorTemporary) {
  try {
    OutputFile out(dir_ + "/out.csv");
    out.Write("partial\n");
    out.Flush();
    throw std::runtime_error("bad row");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(Entries().empty());
}

TEST_F(OutputFileTest, CommitReplacesAnOldFileOnlyAtTheEnd) {
  { std::ofstream(dir_ + "/out.csv") << "old\n"; }
  {
    OutputFile out(dir_ + "/out.csv");
    out.Write("new\n");
    out.Flush();
    EXPECT_EQ(Read("out.csv"), "old\n");
  }
  EXPECT_EQ(Read("out.csv"), "old\n");  // abandoned: the old file stays
  {
    OutputFile out(dir_ + "/out.csv");
    out.Write("new\n");
    out.Commit();
  }
  EXPECT_EQ(Read("out.csv"), "new\n");
}

TEST_F(OutputFileTest, AFolderThatIsNotThereIsAnIoError) {
  try {
    OutputFile out(dir_ + "/missing/out.csv");
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), dir_ + "/missing/out.csv: No such file or directory");
  }
}

}  // namespace
}  // namespace qxem::cli
