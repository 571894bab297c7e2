#include "qxem/survey/line_origins.h"

#include <gtest/gtest.h>

namespace qxem::survey {
namespace {

TEST(LineOrigins, EachLineOfTheCopyNamesItsFileAndLine) {
  // The copy: a header (line 1) from a.csv's line 2, rows 2..3 from a.csv's
  // 3..4, row 4 from a.csv's 6 (a blank line left out), rows 5..6 from
  // b.csv's 2 and 4.
  LineOrigins origins;
  origins.Add(1, "a.csv", 2);
  origins.Add(2, "a.csv", 3);
  origins.Add(3, "a.csv", 4);
  origins.Add(4, "a.csv", 6);
  origins.Add(5, "b.csv", 2);
  origins.Add(6, "b.csv", 4);
  const struct {
    std::size_t line;
    const char* located;
  } cases[] = {{1, "a.csv:2: m"}, {2, "a.csv:3: m"}, {3, "a.csv:4: m"}, {4, "a.csv:6: m"},
               {5, "b.csv:2: m"}, {6, "b.csv:4: m"}, {7, "b.csv:5: m"}};
  for (const auto& c : cases) EXPECT_EQ(origins.Located(c.line, "m"), c.located) << c.line;

  LineOrigins later;  // a header after a comment line of the copy's own
  later.Add(2, "a.csv", 1);
  EXPECT_EQ(later.Located(1, "m"), "a.csv:1: m");
  EXPECT_EQ(later.Located(3, "m"), "a.csv:2: m");
}

TEST(LineOrigins, LineEndsAsTheReaderCountsThem) {
  const struct {
    const char* cell;
    std::size_t ends;
  } cases[] = {{"", 0}, {"plain", 0}, {"a\nb", 1}, {"a\r\nb", 1}, {"a\rb", 1}, {"a\r", 1}, {"\n\n\r\n\r", 4}};
  for (const auto& c : cases) EXPECT_EQ(LineOrigins::LineEnds(c.cell), c.ends) << c.cell;
}

}  // namespace
}  // namespace qxem::survey
