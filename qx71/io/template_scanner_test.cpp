#include "io/template_scanner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::io {
namespace {

constexpr std::uint16_t kNone{TemplateScanner::kNoDescriptor};

// Writes each event as one word: L[text] for a literal, B<n> for blanks,
// "/" for a record end, and the descriptor (I2, F9.1, A) handed to an item.
class Recorder : public ScanHandler {
 public:
  void Literal(std::string_view text) override { Add("L[" + std::string{text} + "]"); }
  void Blanks(std::int32_t count) override { Add("B" + std::to_string(count)); }
  void RecordEnd() override { Add("/"); }
  void Descriptor(const DataDescriptor& d) {
    std::string word{d.kind};
    if (d.width >= 0) {
      word += std::to_string(d.width);
    }
    if (d.digits >= 0) {
      word += "." + std::to_string(d.digits);
    }
    Add(word);
  }
  std::string events;

 private:
  void Add(const std::string& word) { events += (events.empty() ? "" : " ") + word; }
};

struct Outcome {
  std::string events;
  std::uint16_t code;
};

// One statement: begin, `items` descriptors, end; stops at the first code.
Outcome ScanStatement(std::string_view tmpl, int items,
                      std::optional<std::size_t> length = std::nullopt, bool input = false) {
  TemplateScanner scanner{tmpl, length, input};
  Recorder recorder;
  std::uint16_t code{scanner.Begin()};
  for (int i = 0; code == 0 && i < items; ++i) {
    DataDescriptor d{};
    code = scanner.Next(recorder, d);
    if (code == 0) {
      recorder.Descriptor(d);
    }
  }
  if (code == 0) {
    code = scanner.Finish(recorder);
  }
  return {recorder.events, code};
}

struct Case {
  std::string_view tmpl;
  int items;
  std::string_view events;
  std::uint16_t code{0};
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    const Outcome got{ScanStatement(c.tmpl, c.items)};
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.code, c.code);
  }
}

TEST(TemplateScanner, ProgramTemplates) {
  Check({
      // A console prompt with one integer: everything after I1 is still printed.
      {"(//,2X,'THE NUMBER OF LAYERS IS ',I1,'.  IS THIS CORRECT?',/,2X,'TYPE (Y/N) AND THEN "
       "HIT <ENTER>.')",
       1,
       "/ / B2 L[THE NUMBER OF LAYERS IS ] I1 L[.  IS THIS CORRECT?] / B2 L[TYPE (Y/N) AND THEN "
       "HIT <ENTER>.]"},
      // A report row: one record, four reals.
      {"(6X,'10',9X,'H',6X,F9.0,6X,F9.1,8X,E10.4,2X,E10.4)", 4,
       "B6 L[10] B9 L[H] B6 F9.0 B6 F9.1 B8 E10.4 B2 E10.4"},
      // The last row and the footnote, with runs of blanks between elements.
      {"(17X,'V',6X,F9.0,6X,F9.1,8X,E10.4,2X,E10.4,//                ,2X,'* H - HORIZONTAL, "
       "COPLANAR COILS (VERTICAL DIPOLE)',/,        4X,  'V - VERTICAL, COPLANAR COILS "
       "(HORIZONTAL DIPOLE)')",
       4,
       "B17 L[V] B6 F9.0 B6 F9.1 B8 E10.4 B2 E10.4 / / B2 L[* H - HORIZONTAL, COPLANAR COILS "
       "(VERTICAL DIPOLE)] / B4 L[V - VERTICAL, COPLANAR COILS (HORIZONTAL DIPOLE)]"},
      // A trailing "/" ends the row; the caller then ends one more record.
      {"(17X,'V',6X,F9.0,6X,F9.1,8X,E10.4,2X,E10.4,/)", 4,
       "B17 L[V] B6 F9.0 B6 F9.1 B8 E10.4 B2 E10.4 /"},
      {"(///,4X,'COIL',17X,'APPARENT',7X,'APPARENT',15X,            'MUTUAL COUPLING',/,       "
       "                                       1X,'SPACING',6X,'COIL',4X,'RESISTIVITY',3X,"
       "'CONDUCTIVITY',        18X,'RATIO (Z/Zo)',/,1X,'(METER)',4X,'SETUP*',4X,               "
       "  '(OHM-METER)',3X,'(MMHO/METER)',14X,'REAL        IMAG',/)",
       0,
       "/ / / B4 L[COIL] B17 L[APPARENT] B7 L[APPARENT] B15 L[MUTUAL COUPLING] / B1 L[SPACING] "
       "B6 L[COIL] B4 L[RESISTIVITY] B3 L[CONDUCTIVITY] B18 L[RATIO (Z/Zo)] / B1 L[(METER)] B4 "
       "L[SETUP*] B4 L[(OHM-METER)] B3 L[(MMHO/METER)] B14 L[REAL        IMAG] /"},
      {"(//,2X,'TYPE',/,4X,'-M TO MODIFY INPUT DATA',/,4X,'-C TO CONTINUE EXECUTION DESPITE THE "
       "POSSIBLE ERRONEOUS RESULT',/,2X,    'AND HIT <ENTER>.')",
       0,
       "/ / B2 L[TYPE] / B4 L[-M TO MODIFY INPUT DATA] / B4 L[-C TO CONTINUE EXECUTION DESPITE "
       "THE POSSIBLE ERRONEOUS RESULT] / B2 L[AND HIT <ENTER>.]"},
      {"(//,2X,'ARE YOU FINISHED WITH THIS PROBLEM?',/,2X,'TYPE (Y/ N) AND THEN HIT <ENTER>.')", 0,
       "/ / B2 L[ARE YOU FINISHED WITH THIS PROBLEM?] / B2 L[TYPE (Y/ N) AND THEN HIT <ENTER>.]"},
      {"(///,17X,'THICKNESS',10X,'RESISTIVITY',/,2X,'LAYER',12X,'(METER)',10X,'(OHM-METER)',/)", 0,
       "/ / / B17 L[THICKNESS] B10 L[RESISTIVITY] / B2 L[LAYER] B12 L[(METER)] B10 "
       "L[(OHM-METER)] /"},
      {"(5X,I2,7X,F12.1,9X,F12.0)", 3, "B5 I2 B7 F12.1 B9 F12.0"},
  });
}

TEST(TemplateScanner, MessageStoredAfterBlanks) {
  const std::string tmpl{std::string(60, ' ') +
                         "(//,2X,'TYPE THE NUMBER OF LAYERS AND THEN HIT <ENTER>.')"};
  const Outcome got{ScanStatement(tmpl, 0)};
  EXPECT_EQ(got.events, "/ / B2 L[TYPE THE NUMBER OF LAYERS AND THEN HIT <ENTER>.]");
  EXPECT_EQ(got.code, 0);
}

TEST(TemplateScanner, InputTemplatesAndLengths) {
  struct Row {
    std::string_view tmpl;
    std::optional<std::size_t> length;
    bool input;
    int items;
    std::string_view events;
    std::uint16_t code;
  };
  const Row rows[] = {
      {"(I1)", 4, true, 1, "I1", 0},
      {"(A1)", 4, true, 1, "A1", 0},
      {"(A72)", 5, true, 1, "A72", 0},
      {"(I1)", 10, true, 1, "I1", 0},  // a length past the text's end
      {"(I1)", 3, true, 1, "I1", 1200},
      {"(I1)", 0, true, 1, "", 1200},
      {"('abc')", 5, false, 0, "", 1200},
      // Cut between two apostrophes: the literal closes, then the template runs out.
      {"('ab''cd')", 5, false, 0, "L[ab]", 1200},
      {"('x',I1)", std::nullopt, true, 1, "", 1225},
      {"(I1,'x')", std::nullopt, true, 1, "I1", 1225},  // found at statement end
      {"(I1)", std::nullopt, false, 1, "I1", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string{r.tmpl} + " length " +
                 (r.length ? std::to_string(*r.length) : "none"));
    const Outcome got{ScanStatement(r.tmpl, r.items, r.length, r.input)};
    EXPECT_EQ(got.events, r.events);
    EXPECT_EQ(got.code, r.code);
  }
}

TEST(TemplateScanner, RepeatsAndReversion) {
  Check({
      {"(I2)", 3, "I2 / I2 / I2"},
      {"(2I3)", 3, "I3 I3 / I3"},
      {"(3A)", 3, "A A A"},
      {"(I1,2(I2,'a'),'b')", 5, "I1 I2 L[a] I2 L[a] L[b] / I2 L[a] I2 L[a] L[b]"},
      // The group's own repeat count applies again after reversion.
      {"(I1,3(I2))", 6, "I1 I2 I2 I2 / I2 I2"},
      // Reversion goes to the level-2 group, not to the group nested in it.
      {"(I1,2(I2,3(I3)),I4)", 12, "I1 I2 I3 I3 I3 I2 I3 I3 I3 I4 / I2 I3"},
      // A descriptor deeper down makes its level-2 group the reversion point.
      {"(I1,(('x',I2)))", 3, "I1 L[x] I2 / L[x] I2"},
      {"((((((((I1))))))))", 2, "I1 / I1"},
      // The last level-2 group with a descriptor wins; one without does not count.
      {"(2(I1),2(I2))", 6, "I1 I1 I2 I2 / I2 I2"},
      {"(I1,2(I2),('x'),I3)", 6, "I1 I2 I2 L[x] I3 / I2 I2 L[x]"},
      // No level-2 group with a descriptor: back to the template start.
      {"('a',I1,('b'))", 2, "L[a] I1 L[b] / L[a] I1 L[b]"},
      {"(I1,2('a'))", 2, "I1 L[a] L[a] / I1 L[a] L[a]"},
      {"('abc')", 1, "L[abc]", kNone},
      {"()", 1, "", kNone},
      {"(2('a',()))", 1, "L[a] L[a]", kNone},
  });
}

TEST(TemplateScanner, StatementEnd) {
  Check({
      {"(//,2X,'PROGRAM FOR THE CALCULATION OF APPARENT RESISTIVITY')", 0,
       "/ / B2 L[PROGRAM FOR THE CALCULATION OF APPARENT RESISTIVITY]"},
      // Output stops at the first descriptor without an item.
      {"(I1,'x',/,I2,'y')", 1, "I1 L[x] /"},
      {"(5X,I2,7X,F12.1,9X,F12.0)", 2, "B5 I2 B7 F12.1 B9"},
      {"(3I2,'x')", 2, "I2 I2"},
      // No reversion at statement end, but group repeats are carried out.
      {"(I1)", 1, "I1"},
      {"(I1,2('a'))", 1, "I1 L[a] L[a]"},
      {"(2('ab',/))", 0, "L[ab] / L[ab] /"},
  });
}

TEST(TemplateScanner, Spelling) {
  Check({
      {"( 1 0 X , I 1 2 , F 1 0 . 4 )", 2, "B10 I12 F10.4"},
      {"(2x,i1,e10.4,f5.2,a,a3,'lower x')", 5, "B2 I1 E10.4 F5.2 A A3 L[lower x]"},
      {"(X,'a')", 0, "B1 L[a]"},
      {"(0X,'a')", 0, "L[a]"},
      {"('IT''S','''','')", 0, "L[IT'S] L['] L[]"},
      {"(' (a,3/)',' ')", 0, "L[ (a,3/)] L[ ]"},
      {"(,,I1,,)", 1, "I1"},
      {"(I1,)", 1, "I1"},
      // Nothing after the closing parenthesis is read.
      {"(I1)Q'", 1, "I1"},
      // Numbers stop at the 16-bit limit.
      {"(99999X)", 0, "B32767"},
      {"(I40000,F99999.99999)", 2, "I32767 F32767.32767"},
  });
}

TEST(TemplateScanner, BrokenTemplates) {
  Check({
      {"I1)", 1, "", 1232},
      {"   X(I1)", 1, "", 1232},
      {"", 0, "", 1200},
      {"     ", 0, "", 1200},
      // Elements before the fault are already carried out.
      {"('a',Q)", 1, "L[a]", 1205},
      {"(I1,-2X)", 2, "I1", 1205},
      {"(H)", 0, "", 1205},
      {"(I)", 1, "", 1207},
      {"(F.2)", 1, "", 1207},
      {"(E,I1)", 1, "", 1207},
      {"(I0)", 1, "", 1208},
      {"(F0.1)", 1, "", 1208},
      {"(F10)", 1, "", 1209},
      {"(E10,I1)", 1, "", 1209},
      {"(F10.)", 1, "", 1210},
      {"(e10.x)", 1, "", 1210},
      {"(A0)", 1, "", 1213},
      {"(0I2)", 1, "", 1206},
      {"('a',0(I1))", 1, "L[a]", 1206},
      {"(((((((((", 1, "", 1221},
      {"(((((((((I1)))))))))", 1, "", 1221},
      {"(3)", 1, "", 1222},
      {"(I1,3,I2)", 2, "I1", 1223},
      {"(.)", 1, "", 1224},
      {"(3.)", 1, "", 1224},
      {"(I2.3)", 2, "I2", 1224},
      {"(3'x')", 0, "", 1226},
      {"(3/)", 0, "", 1227},
      {"(I1", 1, "I1", 1200},
      {"(I1,'abc", 1, "I1", 1200},
      {"(I", 1, "", 1200},
      {"(F10", 1, "", 1200},
      {"(F10.", 1, "", 1200},
      {"(3", 1, "", 1200},
      {"(2(I1)", 3, "I1 I1", 1200},
  });
}

}  // namespace
}  // namespace qx::io
