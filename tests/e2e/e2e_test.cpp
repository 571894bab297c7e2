// End-to-end cases: the built program runs in a fresh directory with the
// answers of a case on its standard input; its standard output, its exit
// status and every file it leaves are compared byte for byte.
//
// A case is a directory under tests/e2e/cases holding
//   stdin          the bytes typed
//   stdout         the bytes expected on standard output
//   status         the expected exit status (default 0)
//   args           optional: one program argument per line
//   files/         optional: every file the run must leave, exactly
// The failure report's last line identifies places inside the program;
// it is compared by its layout only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/run_program.h"

namespace fs = std::filesystem;

namespace {

const fs::path kCases = fs::path(QX71_SOURCE_DIR) / "tests/e2e/cases";

using qx::testing::ReadFile;

// Replaces each failure report's last line by a marker once its layout is
// checked, so that the rest compares exactly.
std::string MaskLocation(const std::string& out) {
  static const std::regex line5(
      "PC = [0-9A-F]{4}: [0-9A-F]{4}; SS = [0-9A-F]{4}, FP = [0-9A-F]{4}, SP = [0-9A-F]{4}\r\n");
  return std::regex_replace(out, line5, "PC = <location>\r\n");
}

std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).string()] = ReadFile(entry.path());
    }
  }
  return files;
}

std::vector<std::string> CaseNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kCases)) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class EndToEnd : public ::testing::TestWithParam<std::string> {};

TEST_P(EndToEnd, OutputStatusAndFilesMatch) {
  const fs::path dir = kCases / GetParam();
  std::vector<std::string> args;
  if (fs::exists(dir / "args")) {
    std::istringstream lines(ReadFile(dir / "args"));
    for (std::string arg; std::getline(lines, arg);) args.push_back(arg);
  }
  const int expected_status =
      fs::exists(dir / "status") ? std::stoi(ReadFile(dir / "status")) : 0;

  qx::testing::TempDir work;
  const qx::testing::Result result =
      qx::testing::RunProgram(work.path(), ReadFile(dir / "stdin"), args);

  EXPECT_EQ(result.status, expected_status);
  EXPECT_EQ(MaskLocation(result.out), MaskLocation(ReadFile(dir / "stdout")));
  EXPECT_EQ(Snapshot(work.path()), Snapshot(dir / "files"));
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, ::testing::ValuesIn(CaseNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
