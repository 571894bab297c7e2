// Records on the console, on devices and on disk files, as whole
// statements through the runtime's door.
#include <gtest/gtest.h>

#include "io/api.h"
#include "platform/fake_host.h"

namespace {

using qx::io::ComplexItem;
using qx::io::WRITE;
using qx::platform::FakeHost;
using qx::platform::RunOnFake;

// The leading "//" ends two empty records before the text starts, so the message spans four
// records. I1 takes the one item, and the text after it is still sent.
constexpr std::string_view kConfirm{
    "(//,2X,'THE NUMBER OF LAYERS IS ',I1,'.  IS THIS CORRECT?',/,2X,'TYPE (Y/N) AND THEN HIT <ENTER>.')"};
constexpr std::string_view kRow{"(6X,'10',9X,'H',6X,F9.0,6X,F9.1,8X,E10.4,2X,E10.4)"};
// The long runs of blanks between elements have no effect, while blanks inside the apostrophes are
// text. The "//" ends the V row and then one empty record ahead of the footnote.
constexpr std::string_view kLastRow{
    "(17X,'V',6X,F9.0,6X,F9.1,8X,E10.4,2X,E10.4,//                ,2X,'* H - HORIZONTAL, "
    "COPLANAR COILS (VERTICAL DIPOLE)',/,        4X,  'V - VERTICAL, COPLANAR COILS (HORIZONTAL "
    "DIPOLE)')"};
constexpr std::string_view kCount{"(//,2X,'TYPE THE NUMBER OF LAYERS AND THEN HIT <ENTER>.')"};

std::string Blanks(std::size_t n) { return std::string(n, ' '); }

// The row of 99.578781, 10.0423 and (0.99871234, 0.0063456), field by field.
const std::string kRowText = Blanks(6) + "10" + Blanks(9) + "H" + Blanks(6) + "     100." +
                             Blanks(6) + "     10.0" + Blanks(8) + " .9987E+00" + Blanks(2) +
                             " .6346E-02";
// The first 18 columns of kRowText (6 + 2 + 9 + 1) give way to 17 blanks and the V, also 18
// columns, so the numbers stay in the same places in both rows.
const std::string kVRowText = Blanks(17) + "V" + kRowText.substr(18);

// Runs a complete read statement on unit 0. The 4 is the full length of "(A1)"; a smaller number
// would cut off the closing parenthesis.
char ReadOne() {
  char c = ' ';
  qx::io::BeginRead(0, "(A1)", 4);
  qx::io::GetChars(std::span<char>(&c, 1));
  qx::io::EndStatement();
  return c;
}

// The three arguments fill four descriptors, because the complex item takes both E10.4 fields:
// .9987E+00 and .6346E-02.
void WriteRow(std::int32_t unit, std::string_view tmpl) {
  WRITE(unit, tmpl, 99.578781, 10.0423, ComplexItem{0.99871234, 0.0063456});
}

// The input holds one line for each read: "3" goes to the I1 statement and "Y" to ReadOne after
// the prompt.
TEST(ConsoleRecords, PromptAfterAnAnswerAndTheNextRead) {
  FakeHost host("3\nY\n");
  RunOnFake(host, [] {
    std::int32_t n = 0;
    qx::io::BeginRead(0, "(I1)", 4);
    qx::io::GetInt(n);
    qx::io::EndStatement();
    WRITE(0, kConfirm, n);
    EXPECT_EQ(ReadOne(), 'Y');
  });
  // The answer's line feed; the first empty record sends nothing, the second
  // ends the answer line; the read owes the last message its line end.
  EXPECT_EQ(host.Stdout(),
            "\n"
            "\r\n"
            "\r\n THE NUMBER OF LAYERS IS 3.  IS THIS CORRECT?"
            "\r\n TYPE (Y/N) AND THEN HIT <ENTER>."
            "\r\n"
            "\n");
}

// kCount makes three records. The first message shows two line ends and the second three, since
// only the console's very first empty record is swallowed. One of the two blanks of 2X is missing
// from the output because a record's first column is control and is not printed.
TEST(ConsoleRecords, FreshConsoleAndConsecutiveMessages) {
  FakeHost host;
  RunOnFake(host, [] {
    WRITE(0, kCount);
    WRITE(0, kCount);
  });
  // The first empty record of a fresh console sends nothing.
  EXPECT_EQ(host.Stdout(),
            "\r\n\r\n TYPE THE NUMBER OF LAYERS AND THEN HIT <ENTER>."
            "\r\n\r\n\r\n TYPE THE NUMBER OF LAYERS AND THEN HIT <ENTER>.");
}

TEST(DiskRecords, RowAndFootnoteLinesWithEndByte) {
  FakeHost host;
  RunOnFake(host, [] {
    qx::io::Open(1, "REPORT.TXT");
    WriteRow(1, kRow);
    WriteRow(1, kLastRow);
    WRITE(1, kCount);
    qx::io::Stop();
  });
  // On disk the first column is kept, so 2X gives two blanks here, and an empty record is stored
  // as one blank with CR LF. The byte 1A follows the last record once Stop closes the file.
  EXPECT_EQ(host.Files().at("REPORT.TXT"),
            kRowText + "\r\n" + kVRowText + "\r\n \r\n" +
                "  * H - HORIZONTAL, COPLANAR COILS (VERTICAL DIPOLE)\r\n"
                "    V - VERTICAL, COPLANAR COILS (HORIZONTAL DIPOLE)\r\n"
                " \r\n \r\n  TYPE THE NUMBER OF LAYERS AND THEN HIT <ENTER>.\r\n\x1a");
  // The field widths add up to 78: 18 up to the H, then 6+9, 6+9, 8+10 and 2+10. This checks the
  // expected text itself, which kVRowText cuts by column.
  EXPECT_EQ(kRowText.size(), 78u);
}

TEST(DeviceRecords, PrinterGetsControlSequencesAndAFinalLineEnd) {
  FakeHost host;
  RunOnFake(host, [] {
    // The device name is given in lower case and still selects the printer.
    qx::io::Open(1, "prn");
    WRITE(1, kCount);
    WriteRow(1, kLastRow);
    // These three literals form one record, so only the leading 0 acts as control. The 1 and the +
    // further along come out as text.
    WRITE(1, "('0DOUBLE','1PAGE','+OVER')");
    // Here each "/" starts a new record, so all three characters act: 0 adds an extra line feed, 1
    // sends a form feed sequence, and + returns to the start of the same line without a line feed.
    WRITE(1, "('0A',/,'1B',/,'+C')");
    qx::io::Stop();
  });
  EXPECT_EQ(host.Printer(),
            "\r\n\r\n\r\n TYPE THE NUMBER OF LAYERS AND THEN HIT <ENTER>."
            "\r\n" + kVRowText.substr(1) +
            "\r\n"
            "\r\n * H - HORIZONTAL, COPLANAR COILS (VERTICAL DIPOLE)"
            "\r\n   V - VERTICAL, COPLANAR COILS (HORIZONTAL DIPOLE)"
            "\r\n\nDOUBLE1PAGE+OVER"
            "\r\n\nA\r\n\f\b \rB\rC"
            "\r\n");
  EXPECT_EQ(host.PrinterJobsClosed(), 1);
  // The console is untouched but for the stop message.
  EXPECT_EQ(host.Stdout(), "Stop - Program terminated.\r\n");
}

// The name comes from the input, as a user would type it, and all 72 characters go to Open. The
// array has no initial value, so the read has to fill the places after "CON" as well.
TEST(DeviceRecords, ReportOnTheConsoleAlwaysGetsItsControlSequence) {
  FakeHost host("CON\n");
  RunOnFake(host, [] {
    char name[72];
    qx::io::BeginRead(0, "(A72)", 5);
    qx::io::GetChars(name);
    qx::io::EndStatement();
    qx::io::Open(1, std::string_view(name, 72));
    WRITE(1, kCount);
    // The report unit leaves the console phase after input: the console's
    // own blank record after it sends nothing.
    WRITE(0, "(2X,'NEXT')");
  });
  // After the answer's line feed come three CR LF pairs, one for each record of kCount. Unit 0 on
  // a fresh console would send two.
  EXPECT_EQ(host.Stdout(),
            "\n\r\n\r\n\r\n TYPE THE NUMBER OF LAYERS AND THEN HIT <ENTER>. NEXT");
}

// The drive prefix and the extension do not stop "A:LINE.DAT" from selecting the serial line. The
// final CR LF comes from the close, not from the WRITE.
TEST(DeviceRecords, SerialLineReceivesTheSameBytes) {
  FakeHost host;
  RunOnFake(host, [] {
    qx::io::Open(1, "A:LINE.DAT");
    WRITE(1, "(2X,'X')");
    qx::io::Open(1, "LINE");  // closing the first ends its line
  });
  EXPECT_EQ(host.Serial(), "\r\n X\r\n");
  EXPECT_EQ(host.SerialJobsClosed(), 1);
}

TEST(DiskRecords, BlocksOf512AndExactLength) {
  // Each record is 100 characters + CR LF; 10 records are 1020 bytes and the
  // end byte makes 1021.
  FakeHost host;
  RunOnFake(host, [] {
    qx::io::Open(1, "BIG");
    for (int i = 0; i < 10; ++i) WRITE(1, "(100X)");
    qx::io::Stop();
  });
  const std::string& file = host.Files().at("BIG");
  // ASSERT rather than EXPECT, because back() and substr(100, 2) below need a file that long. The
  // size also shows that the last block is not padded: 1021 is 512 + 509.
  ASSERT_EQ(file.size(), 1021u);
  EXPECT_EQ(file.back(), '\x1a');
  EXPECT_EQ(file.substr(100, 2), "\r\n");
}

TEST(DiskRecords, FullBlockReachesTheDiskOnlyWhenTheNextByteArrives) {
  // 510 blanks + CR LF fill the first block exactly; a disk with room for
  // 512 bytes fails only on the end byte, at the close.
  FakeHost host;
  host.SetDiskSpace(512);
  const auto status = RunOnFake(host, [] {
    qx::io::Open(1, "FULL");
    WRITE(1, "(510X)");
    // Opening another name on unit 1 closes FULL, which adds the end byte as byte 513, one more
    // than the disk can hold.
    qx::io::Open(1, "CON");
  });
  EXPECT_EQ(status, 1);
  EXPECT_NE(host.Stdout().find("? Error: Device full error in file FULL\r\n"
                               "  Error Code 1000, Status  0008\r\n"),
            std::string::npos);
  EXPECT_EQ(host.Files().at("FULL").size(), 512u);
}

// Five records make 510 bytes, so the first block fills up during the sixth. Only 100 bytes fit on
// the disk, and the failure comes in the middle of a WRITE, with code 1008 instead of the 1000
// seen at a close.
TEST(DiskRecords, BlockThatCannotBeWrittenIsCode1008) {
  FakeHost host;
  host.SetDiskSpace(100);
  const auto status = RunOnFake(host, [] {
    qx::io::Open(1, "FULL.TXT");
    for (int i = 0; i < 10; ++i) WRITE(1, "(100X)");
  });
  EXPECT_EQ(status, 1);
  EXPECT_NE(host.Stdout().find("Device full error in file FULL.TXT\r\n  Error Code 1008, Status  0008"),
            std::string::npos);
  // What reached the disk stays there.
  EXPECT_EQ(host.Files().at("FULL.TXT").size(), 100u);
}

// The record takes 7 bytes with its CR LF and the end byte makes 8, far less than a block, so
// nothing is written before Stop closes the unit. The stop message is therefore already out when
// the 5-byte disk fills up, and the status still becomes 1.
TEST(DiskRecords, LastBlockFailingAfterTheStopIsReported) {
  FakeHost host;
  host.SetDiskSpace(5);
  const auto status = RunOnFake(host, [] {
    qx::io::Open(1, "R");
    WRITE(1, "(2X,'ABC')");
    qx::io::Stop();
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(host.Stdout(),
            "Stop - Program terminated.\r\n"
            "\r\n? Error: Device full error in file R\r\n"
            "  Error Code 1000, Status  0008\r\n"
            "PC = 0000: 0000; SS = 0000, FP = 0000, SP = 0000\r\n");
}

// One output template, the kind of the single item offered to it, and the code the run must end
// with.
struct TemplateError {
  std::string_view tmpl;
  char item;  // 'i' integer, 'r' real, 'c' characters, '-' none
  std::uint16_t code;
};

// The instantiated cases run under the suite name EveryCode/TemplateErrors, so the plain TEST
// cases below that use the bare name form a separate suite.
class TemplateErrors : public ::testing::TestWithParam<TemplateError> {};

// Calls the statement functions one by one instead of WRITE, so that the kind of item can be
// chosen at run time. With '-' no item is put, and the fault has to surface in BeginWrite or
// EndStatement.
TEST_P(TemplateErrors, EndTheRunAsDataFormatFailures) {
  const TemplateError& c = GetParam();
  FakeHost host;
  const auto status = RunOnFake(host, [&] {
    // Supplies the name and the number that the last line of the expected message reports.
    qx::io::UnitScope unit{"INLIST", 181};
    qx::io::BeginWrite(0, c.tmpl);
    if (c.item == 'i') qx::io::PutInt(1);
    if (c.item == 'r') qx::io::PutReal(1.0);
    if (c.item == 'c') qx::io::PutChars("AB");
    qx::io::EndStatement();
  });
  EXPECT_EQ(status, 1);
  const std::string expected = "? Error: Data format error in file USER\r\n  Error Code " +
                               std::to_string(c.code) + ", Status  000E\r\n Line   181 In INLIST Of QX71        \r\n";
  EXPECT_NE(host.Stdout().find(expected), std::string::npos) << host.Stdout();
}

// An item that meets a descriptor of another kind, or finds none at all, fails with a code set by
// the item: 1241 for an integer, 1244 for a real. So "(F9.2)" and "('X')" give an integer the same
// code.
INSTANTIATE_TEST_SUITE_P(
    EveryCode, TemplateErrors,
    ::testing::Values(TemplateError{"2X", '-', 1232}, TemplateError{"(2X,Q)", '-', 1205},
                      TemplateError{"(I)", 'i', 1207}, TemplateError{"(I0)", 'i', 1208},
                      TemplateError{"(F9)", 'r', 1209}, TemplateError{"(F9.)", 'r', 1210},
                      TemplateError{"(A0)", 'c', 1213}, TemplateError{"(0I2)", 'i', 1206},
                      TemplateError{"(((((((((I1)))))))))", 'i', 1221},
                      TemplateError{"(I1,2)", 'i', 1222}, TemplateError{"(2,I1)", 'i', 1223},
                      TemplateError{"(.5)", '-', 1224}, TemplateError{"(2'X')", '-', 1226},
                      TemplateError{"(2/)", '-', 1227}, TemplateError{"(2X", '-', 1200},
                      TemplateError{"(F9.2)", 'i', 1241}, TemplateError{"('X')", 'i', 1241},
                      TemplateError{"(I5)", 'r', 1244}, TemplateError{"(2X)", 'r', 1244},
                      TemplateError{"(I2)", 'c', 1246}));

TEST(TemplateErrors, LiteralInAReadTemplate) {
  FakeHost host("5\n");
  const auto status = RunOnFake(host, [] {
    std::int32_t n = 0;
    // The 8 covers the whole template. The literal comes before I1, so the run ends inside GetInt
    // and no EndStatement is needed.
    qx::io::BeginRead(0, "('X',I1)", 8);
    qx::io::GetInt(n);
  });
  EXPECT_EQ(status, 1);
  EXPECT_NE(host.Stdout().find("Error Code 1225, Status  000E"), std::string::npos);
}

TEST(TemplateErrors, MostNegativeIntegerCannotBeRendered) {
  FakeHost host;
  // The value has 11 characters with its sign and would fit I11, so width is not the cause. It is
  // written as a subtraction because 2147483648 does not fit a 32-bit int.
  const auto status = RunOnFake(host, [] { WRITE(0, "(I11)", std::int32_t{-2147483647 - 1}); });
  EXPECT_EQ(status, 1);
  EXPECT_NE(host.Stdout().find("Error Code 1275, Status  000E"), std::string::npos);
}

TEST(Statements, FewerItemsThanDescriptorsStopAtTheFirstUnserved) {
  FakeHost host;
  // The record is "A 7B": its first column, the A, is taken as control and not printed. B still
  // appears because output runs on up to the second I2, which has no item.
  RunOnFake(host, [] { WRITE(0, "('A',I2,'B',I2,'C')", std::int32_t{7}); });
  EXPECT_EQ(host.Stdout(), "\r\n 7B");
}

TEST(Statements, ReversionEndsTheRecordAndRestartsAtTheLastGroup) {
  FakeHost host;
  RunOnFake(host, [] {
    WRITE(0, "(' X',2(I2),'|')", std::int32_t{1}, std::int32_t{2}, std::int32_t{3},
          std::int32_t{4}, std::int32_t{5});
  });
  // Items 3 and 4 reuse the group 2(I2) and the '|' after it, but not ' X'. After 5 the scan stops
  // at the group's second I2, so no '|' follows. Each record loses its first blank as control.
  EXPECT_EQ(host.Stdout(), "X 1 2|\r\n3 4|\r\n5");
}

}  // namespace
