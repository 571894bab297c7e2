#include "io/destination_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::io {
namespace {

using Kind = DestinationKind;
using namespace std::string_view_literals;

struct ParseRow {
  std::string_view name;
  Kind kind;
  std::int32_t drive;
  std::string_view file;
  std::string_view extension;
  std::string_view host;
};

TEST(ParseDestinationName, AcceptedNamesSelectDeviceOrDiskFile) {
  const ParseRow rows[] = {
      // Devices: upper-cased names of at most 4 characters; drive and extension do not matter.
      {"prn", Kind::Printer, 0, "prn", "", "prn"},
      {"PRN:", Kind::Printer, 0, "PRN", "", "PRN"},
      {"prn:", Kind::Printer, 0, "prn", "", "prn"},
      {"PRN.LST", Kind::Printer, 0, "PRN", "LST", "PRN.LST"},
      {"A:PRN", Kind::Printer, 1, "PRN", "", "PRN"},
      {"lpt1", Kind::Printer, 0, "lpt1", "", "lpt1"},
      {"CON", Kind::Console, 0, "CON", "", "CON"},
      {"USER   ", Kind::Console, 0, "USER", "", "USER"},
      {"Line.x", Kind::Serial, 0, "Line", "x", "Line.x"},
      // Near misses are disk files.
      {"PRINTER", Kind::Disk, 0, "PRINTER", "", "PRINTER"},
      {"LPT2", Kind::Disk, 0, "LPT2", "", "LPT2"},
      {"USERS", Kind::Disk, 0, "USERS", "", "USERS"},
      {"PR", Kind::Disk, 0, "PR", "", "PR"},
      // Disk files keep their letters as typed.
      {"RESULTS.TXT", Kind::Disk, 0, "RESULTS", "TXT", "RESULTS.TXT"},
      {"results.Txt", Kind::Disk, 0, "results", "Txt", "results.Txt"},
      {"RESULTS.", Kind::Disk, 0, "RESULTS", "", "RESULTS"},
      {"ABCDEFGH.XYZ", Kind::Disk, 0, "ABCDEFGH", "XYZ", "ABCDEFGH.XYZ"},
      // A third part is ignored, whether the second ended at "." or ":".
      {"A.B.C", Kind::Disk, 0, "A", "B", "A.B"},
      {"A.B:C", Kind::Disk, 0, "A", "B", "A.B"},
      {"A:B:C", Kind::Disk, 1, "B", "", "B"},
      // A longer first part ending at ":" is the file name; the rest is ignored.
      {"LONGER:X.TOOLONG", Kind::Disk, 0, "LONGER", "", "LONGER"},
      {"12345678:", Kind::Disk, 0, "12345678", "", "12345678"},
      // Drives: a single character from A upward, after upper-casing a to z only.
      {"a:x", Kind::Disk, 1, "x", "", "x"},
      {"B:REPORT.DAT", Kind::Disk, 2, "REPORT", "DAT", "REPORT.DAT"},
      {"Z:Q", Kind::Disk, 26, "Q", "", "Q"},
      {"[:Q", Kind::Disk, 27, "Q", "", "Q"},
      {"`:Q", Kind::Disk, 32, "Q", "", "Q"},
      {"~:Q", Kind::Disk, 62, "Q", "", "Q"},
      {"\x80:Q", Kind::Disk, 64, "Q", "", "Q"},
      {"\xFC:Q", Kind::Disk, 188, "Q", "", "Q"},
      // Below A there is no drive: the single character is the file name.
      {"@:Q", Kind::Disk, 0, "@", "", "@"},
      {"1:Q", Kind::Disk, 0, "1", "", "1"},
      // 21 characters, trailing blanks not counted.
      {"A:ABCDEFGH.XYZ:123456", Kind::Disk, 1, "ABCDEFGH", "XYZ", "ABCDEFGH.XYZ"},
      {"A:ABCDEFGH.XYZ:123456      ", Kind::Disk, 1, "ABCDEFGH", "XYZ", "ABCDEFGH.XYZ"},
      // High bytes reach the host unchanged.
      {"\x80\xFC.\xE9", Kind::Disk, 0, "\x80\xFC", "\xE9", "\x80\xFC.\xE9"},
  };
  for (const ParseRow& row : rows) {
    SCOPED_TRACE(std::string{row.name});
    DestinationName out{Kind::Serial, -1, "old", "old"};
    ASSERT_EQ(ParseDestinationName(row.name, out), 0);
    EXPECT_EQ(out.kind, row.kind);
    EXPECT_EQ(out.drive, row.drive);
    EXPECT_EQ(out.file, row.file);
    EXPECT_EQ(out.extension, row.extension);
    EXPECT_EQ(out.HostName(), row.host);
  }
}

TEST(ParseDestinationName, RefusedNamesGiveTheirCode) {
  const struct {
    std::string_view name;
    std::uint16_t code;
  } rows[] = {
      {" RESULTS", 1007},
      {"MY FILE", 1007},
      {"A:ABCDEFGH.XYZ:1234567", 1007},  // 22 characters
      {"A:ABCDEFGH.TOOLONG:12", 1002},   // 21: the length passes, the extension does not
      {"RESULTS.TEXT", 1002},
      {"A.BCDE.F", 1002},
      {"PRN.TEXT", 1002},  // a device's extension is checked before it is ignored
      {"VERYLONGNAME.TXT", 1005},
      {"VERYLONGNAME.TEXT", 1005},  // the file name part is checked first
      {"ABCDEFGHI", 1005},
      {"VERYLONGNAME:X", 1005},
      {"A:", 1005},
      {"X:", 1005},
      {":X", 1005},
      {".TXT", 1005},
      {".", 1005},
      {"..", 1005},
      {"A:..", 1005},
      {"", 1005},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string{row.name});
    DestinationName out{Kind::Serial, 9, "old", "ext"};
    EXPECT_EQ(ParseDestinationName(row.name, out), row.code);
    EXPECT_EQ(out.kind, Kind::Serial);
    EXPECT_EQ(out.file, "old");
  }
}

// Every byte value between two letters: the forbidden ones are the control characters, the
// blank, " * + , / ; = ?, 127 and 253 to 255; every other byte is part of a valid name.
TEST(ParseDestinationName, EachByteIsAllowedOrRefused) {
  constexpr std::string_view kForbiddenPrintable{" \"*+,/;=?"};
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool forbidden = byte < 32 || byte == 127 || byte >= 253 ||
                           kForbiddenPrintable.find(c) != std::string_view::npos;
    const std::string name{'A', c, 'B'};
    SCOPED_TRACE(byte);
    DestinationName out{};
    EXPECT_EQ(ParseDestinationName(name, out), forbidden ? 1007 : 0);
  }
}

// Whatever is accepted stays a plain name in the current directory.
TEST(ParseDestinationName, HostNameNeverLeavesTheCurrentDirectory) {
  constexpr std::string_view kAlphabet{".:/A\\ ~"};
  std::vector<std::string> names{""};
  for (std::size_t start = 0, length = 1; length <= 5; ++length) {
    const std::size_t end = names.size();
    for (std::size_t i = start; i < end; ++i) {
      for (char c : kAlphabet) {
        names.push_back(names[i] + c);
      }
    }
    start = end;
  }
  int accepted = 0;
  for (const std::string& name : names) {
    DestinationName out{};
    if (ParseDestinationName(name, out) != 0) {
      continue;
    }
    ++accepted;
    const std::string host = out.HostName();
    SCOPED_TRACE(name);
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(host.find('/'), std::string::npos);
    EXPECT_EQ(host.find(':'), std::string::npos);
    EXPECT_NE(host, ".");
    EXPECT_NE(host, "..");
    EXPECT_NE(host.back(), '.');
  }
  EXPECT_GT(accepted, 100);
}

TEST(ReportedName, TrailingBlanksGoThenAtMost21CharactersStay) {
  const struct {
    std::string_view name;
    std::string_view shown;
  } rows[] = {
      {"RESULTS.TXT                 ", "RESULTS.TXT"},
      {" MY FILE ", " MY FILE"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRSTU"},
      {"ABCDEFGHIJKLMNOPQRST  XYZ", "ABCDEFGHIJKLMNOPQRST "},
      {"      ", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ReportedName(row.name), row.shown) << row.name;
  }
}

struct Take {
  std::optional<std::string> word;
  bool empty_after;
};

TEST(WordBuffer, TakesWordsInOrder) {
  const std::optional<std::string> none;
  const struct {
    std::string_view text;
    std::vector<Take> takes;
  } rows[] = {
      {"A,B", {{"A", false}, {"B", true}}},
      {",B", {{none, true}}},
      {" A  B ", {{"A", false}, {"B", false}, {none, true}}},
      {"A ,B", {{"A", false}, {"B", true}}},
      {"A , B", {{"A", false}, {"B", true}}},
      {"A, ,B", {{"A", false}, {none, true}}},
      {"A,,B", {{"A", false}, {none, true}}},
      {"W1 W2", {{"W1", false}, {"W2", true}}},
      {"A:X.Y;Z/\"*", {{"A:X.Y;Z/\"*", true}}},
      {"A", {{"A", true}, {none, true}}},
      {"   ", {{none, true}}},
      {"", {{none, true}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string{row.text});
    WordBuffer buffer;
    buffer.Fill(std::string{row.text});
    EXPECT_EQ(buffer.Empty(), row.text.empty());
    for (const Take& take : row.takes) {
      EXPECT_EQ(buffer.TakeWord(), take.word);
      EXPECT_EQ(buffer.Empty(), take.empty_after);
    }
  }
}

TEST(WordBuffer, FillRestartsAndClearEmpties) {
  WordBuffer buffer;
  EXPECT_TRUE(buffer.Empty());
  EXPECT_EQ(buffer.TakeWord(), std::nullopt);

  buffer.Fill("ONE TWO");
  EXPECT_EQ(buffer.TakeWord(), "ONE");
  buffer.Fill("X");
  EXPECT_EQ(buffer.TakeWord(), "X");
  EXPECT_TRUE(buffer.Empty());

  buffer.Fill("ONE TWO");
  buffer.Clear();
  EXPECT_TRUE(buffer.Empty());
  EXPECT_EQ(buffer.TakeWord(), std::nullopt);
}

}  // namespace
}  // namespace qx::io
