// --digits end to end: every number the command computes is the full run's
// number rounded to N significant digits; passed-through columns are written
// as read; the default stays the shortest round-trip form.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "cli/number_format.h"
#include "tests/e2e/qxem/csv_text.h"
#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

// The line with every number token after the first `skip` rounded to
// `digits` significant digits; strings (CSV cells and JSON strings alike
// are unquoted numbers here, so quotes only guard JSON text) left alone.
std::string RoundNumbers(const std::string& line, int digits, int skip) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (in_string || c == '"') {
      if (c == '"' && !(in_string && i > 0 && line[i - 1] == '\\')) in_string = !in_string;
      out.push_back(c);
      ++i;
      continue;
    }
    const bool starts = std::isdigit(static_cast<unsigned char>(c)) ||
                        (c == '-' && i + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1])));
    const bool inside_name = i > 0 && std::isalpha(static_cast<unsigned char>(line[i - 1]));
    if (!starts || inside_name) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < line.size() && std::string_view("0123456789.eE+-").find(line[end]) != std::string_view::npos) ++end;
    const std::string token = line.substr(i, end - i);
    if (skip > 0) {
      --skip;
      out += token;
    } else {
      const cli::ParsedNumber n = cli::ParseNumber(token);
      EXPECT_EQ(n.fault, cli::NumberFault::kNone) << token;
      cli::AppendNumber(out, n.value, digits);
    }
    i = end;
  }
  return out;
}

// Significant digits of a number token: 0.000123 and 1.23e-06 have three.
int SignificantDigits(const std::string& token) {
  std::string mantissa = token.substr(0, token.find_first_of("eE"));
  std::string digits;
  for (char c : mantissa) {
    if (std::isdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? 1 : static_cast<int>(digits.size() - first);
}

TEST(Digits, EveryComputedNumberIsTheFullNumberRounded) {
  TempDir dir;
  dir.Write("models.csv",
            "x,station,layer1,layer2,depth1\n"
            "0.123456789,A,20,100,3\n"
            "10.987654321,B,35.5,7.25,1.7\n");
  dir.Write("models.jsonl", "{\"x\": 0.123456789, \"layer\": [20, 100], \"depth\": [3]}\n");
  ASSERT_EQ(RunQxem({"forward", dir.Path("models.csv"), "-o", dir.Path("survey.csv")}).status, 0);
  ASSERT_EQ(RunQxem({"forward", dir.Path("models.jsonl"), "-o", dir.Path("survey.jsonl")}).status, 0);
  const struct {
    std::vector<std::string> args;
    int passed_numbers;  // numbers per line before the computed ones
  } cases[] = {
      {{"forward", dir.Path("models.csv")}, 1},
      {{"forward", dir.Path("models.jsonl")}, 1},
      {{"invert", dir.Path("survey.csv")}, 1},
      {{"invert", dir.Path("survey.jsonl"), "--smooth", "--depths", "2,6"}, 1},
  };
  for (const auto& c : cases) {
    const Outcome full = RunQxem(c.args);
    ASSERT_EQ(full.status, 0) << full.err;
    for (const int digits : {1, 3, 6}) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--digits", std::to_string(digits)});
      const Outcome rounded = RunQxem(args);
      ASSERT_EQ(rounded.status, 0) << rounded.err;
      const std::vector<std::string> want = Lines(full.out);
      const std::vector<std::string> got = Lines(rounded.out);
      ASSERT_EQ(got.size(), want.size()) << c.args[1];
      const bool csv = c.args[1].ends_with(".csv");
      for (std::size_t k = 0; k < want.size(); ++k) {
        // A CSV header names columns; its digits (layer1) are no numbers.
        const std::string expected = csv && k == 0 ? want[k] : RoundNumbers(want[k], digits, c.passed_numbers);
        EXPECT_EQ(got[k], expected) << c.args[0] << " " << c.args[1] << " --digits " << digits;
      }
      // The passed-through x is as read, and the rounding is visible.
      EXPECT_NE(rounded.out.find("0.123456789"), std::string::npos);
      EXPECT_NE(rounded.out, full.out);
    }
  }
}

TEST(Digits, RoundedCellsHaveAtMostThatManyDigits) {
  const Outcome run = RunQxem({"forward", "--digits", "4"}, Input("layer1,layer2,depth1\n20,100,3\n"));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  std::size_t at = 0;
  int cells = 0;
  while (at <= lines[1].size()) {
    const std::size_t end = std::min(lines[1].find(',', at), lines[1].size());
    const std::string cell = lines[1].substr(at, end - at);
    EXPECT_LE(SignificantDigits(cell), 4) << cell;
    ++cells;
    at = end + 1;
  }
  EXPECT_EQ(cells, 18);
}

TEST(Digits, OutOfRangeOrNotANumberIsAUsageError) {
  for (const char* command : {"forward", "invert"}) {
    for (const char* value : {"0", "18", "-1", "three", ""}) {
      const Outcome run = RunQxem({command, "--digits", value}, Input("layer1\n10\n"));
      EXPECT_EQ(run.status, 2) << command << " --digits " << value;
      EXPECT_NE(run.err.find("--digits"), std::string::npos) << run.err;
      EXPECT_EQ(run.out, "");
    }
  }
}

}  // namespace
}  // namespace qxem::e2e
