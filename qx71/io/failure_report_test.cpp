// The five-line failure report, the stop and the end of the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/api.h"
#include "platform/fake_host.h"

namespace {

using qx::io::IoClass;
using qx::platform::FakeHost;
using qx::platform::RunOnFake;

TEST(FailureReport, InputOutputFailureInMain) {
  FakeHost host("x\n");
  const auto status = RunOnFake(host, [] {
    qx::io::UnitScope unit{"MAIN", 14};
    qx::io::SetLine(30);
    std::int32_t n = 0;
    qx::io::BeginRead(0, "(I1)", 4);
    // As a digit, 'x' counts as 33, which is not below radix 10, so the conversion fails with
    // 1274.
    qx::io::GetInt(n);
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(host.Stdout(),
            "\n"
            "\r\n"
            "? Error: Data format error in file USER\r\n"
            "  Error Code 1274, Status  000E\r\n"
            " Line    30 In MAIN   Of QX71        \r\n"
            "PC = 0001: 001E; SS = 0000, FP = 0001, SP = 0000\r\n");
}

// INLIST has left its scope before the failure, so APPCON takes its place at depth 2, which PC and
// FP both show. Run-time failures pass status 0, and that drops the Status part.
TEST(FailureReport, RunTimeFailureNamesTheInnermostUnitWithoutStatus) {
  FakeHost host;
  const auto status = RunOnFake(host, [] {
    qx::io::UnitScope main{"MAIN", 14};
    {
      qx::io::UnitScope inlist{"INLIST", 180};
      qx::io::SetLine(181);
    }
    qx::io::SetLine(110);
    qx::io::UnitScope appcon{"APPCON", 290};
    // The report reads one line number shared by all units, so the last value set wins: 297, or
    // 0129 in hexadecimal.
    qx::io::SetLine(297);
    qx::io::LnChecked(0.0);
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(host.Stdout(),
            "\r\n"
            "? Error: LN of non-positive argument\r\n"
            "  Error Code 2105\r\n"
            " Line   297 In APPCON Of QX71        \r\n"
            "PC = 0002: 0129; SS = 0000, FP = 0002, SP = 0000\r\n");
}

TEST(FailureReport, InputOutputFailureWithNoFileCurrent) {
  FakeHost host;
  // With neither a statement's unit nor a current file, the class is discarded: the message is a
  // fixed text and the status is 0.
  RunOnFake(host, [] { qx::io::IoFailure(IoClass::Operation, 1298); });
  EXPECT_EQ(host.Stdout(),
            "\r\n? Error: Operation error in runtime\r\n  Error Code 1298\r\n"
            "PC = 0000: 0000; SS = 0000, FP = 0000, SP = 0000\r\n");
}

TEST(FailureReport, BeforeAnyUnitHasStartedThereIsNoLineFour) {
  FakeHost host;
  const auto status = RunOnFake(host, [] { qx::io::RunTimeFailure(2201); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(host.Stdout(),
            "\r\n? Error: long integer math overflow\r\n  Error Code 2201\r\n"
            "PC = 0000: 0000; SS = 0000, FP = 0000, SP = 0000\r\n");
}

TEST(FailureReport, LineZeroIsLeftOut) {
  FakeHost host;
  RunOnFake(host, [] {
    qx::io::UnitScope unit{"CORREC", 0};
    // Starting a statement gives the failure a file to name, so class 3 is kept and printed as
    // status 0003.
    qx::io::BeginWrite(0, "(1X)");
    qx::io::IoFailure(IoClass::Operation, 1298);
  });
  EXPECT_NE(host.Stdout().find("  Error Code 1298, Status  0003\r\n In CORREC Of QX71        \r\n"),
            std::string::npos);
}

struct Message {
  std::uint16_t code;
  std::string_view text;
};

class RunTimeMessages : public ::testing::TestWithParam<Message> {};

TEST_P(RunTimeMessages, EachCodeHasItsText) {
  FakeHost host;
  // GetParam is a static member, so the lambda needs no capture.
  RunOnFake(host, [] { qx::io::RunTimeFailure(GetParam().code); });
  // Cutting before the code line leaves the leading line end and the message. A code without a
  // table entry would leave the message empty.
  EXPECT_EQ(host.Stdout().substr(0, host.Stdout().find("  Error Code")),
            "\r\n? Error: " + std::string(GetParam().text) + "\r\n");
}

// These eight codes mirror kRunTimeMessages; an entry added there is tested once it is listed here
// too.
INSTANTIATE_TEST_SUITE_P(
    All, RunTimeMessages,
    ::testing::Values(Message{2100, "REAL divide by zero"}, Message{2101, "REAL math overflow"},
                      Message{2136, "REAL Indefinite (uninitialized or previous error)"},
                      Message{2103, "EXP argument range"},
                      Message{2105, "LN of non-positive argument"},
                      Message{2201, "long integer math overflow"}, Message{2000, "stack overflow"},
                      Message{2001, "no room in heap"}));

TEST(FailureReport, ClassTextsAndTheCutAt78) {
  FakeHost host;
  RunOnFake(host, [] {
    qx::io::Open(1, "ABCDEFGHIJ.TXT");
  });
  EXPECT_NE(host.Stdout().find("? Error: File name error in file ABCDEFGHIJ.TXT\r\n  Error Code 1005, Status  0007"),
            std::string::npos);
  for (int cls = 1; cls <= 17; ++cls) {
    // Each class gets a new host, because find would otherwise stop at the first report written.
    FakeHost each;
    RunOnFake(each, [cls] {
      qx::io::UnitScope unit{"MAIN", 14};
      qx::io::BeginWrite(0, "(1X)");
      qx::io::IoFailure(static_cast<IoClass>(cls), 1234);
    });
    const std::string& out = each.Stdout();
    // The 9 skips the length of "? Error: ".
    const std::size_t begin = out.find("? Error: ") + 9;
    const std::string message = out.substr(begin, out.find("\r\n", begin) - begin);
    // The ending is 19 characters long and the same for each class, so the comparison does not
    // depend on the class text.
    EXPECT_EQ(message.substr(message.size() - 19), " error in file USER") << cls;
  }
}

TEST(Stop, WritesTheMessageAndClosesTheReportFile) {
  FakeHost host("Y\n");
  const auto status = RunOnFake(host, [] {
    qx::io::Open(1, "OUT.TXT");
    qx::io::WRITE(1, "(2X,'A')");
    qx::io::WRITE(0, "(2X,'ARE YOU FINISHED?')");
    char c = ' ';
    qx::io::BeginRead(0, "(A1)", 4);
    qx::io::GetChars(std::span<char>(&c, 1));
    qx::io::EndStatement();
    qx::io::Stop();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(host.Stdout(), " ARE YOU FINISHED?\r\n\nStop - Program terminated.\r\n");
  // Nothing in the run closes unit 1 itself; the stop does, and the 1A byte ends the file. The
  // file keeps both blanks of 2X, while the console shows one.
  EXPECT_EQ(host.Files().at("OUT.TXT"), "  A\r\n\x1a");
}

// Standard output that takes no more ends the run at the next statement, or
// at the stop; the report file is closed complete either way, and the run is
// no success.
TEST(Stop, LostStandardOutputEndsTheRunWithItsStatus) {
  using State = qx::platform::Host::StdoutState;
  const std::string question = " ARE YOU FINISHED?\r\n";
  struct Case {
    const char* what;
    // Number of characters standard output accepts before it is lost.
    std::size_t room;
    State how;
    int status;
    std::string file;
  };
  // The question is 20 characters and the read adds "\n", so room for 21 loses output first at the
  // stop message, after B is written. With no room the run ends before B. A gone reader gives 128
  // + 13 = 141.
  const std::vector<Case> cases{
      {"failed at the question", 0, State::kFailed, 1, "  A\r\n\x1a"},
      {"reader gone at the question", 0, State::kReaderGone, 141, "  A\r\n\x1a"},
      {"failed at the stop", question.size() + 1, State::kFailed, 1, "  A\r\n  B\r\n\x1a"},
      {"reader gone at the stop", question.size() + 1, State::kReaderGone, 141,
       "  A\r\n  B\r\n\x1a"},
      {"room for all of it", 1000, State::kFailed, 0, "  A\r\n  B\r\n\x1a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host("Y\n");
    host.LoseStdoutAfter(c.room, c.how);
    const auto status = RunOnFake(host, [] {
      qx::io::Open(1, "OUT.TXT");
      qx::io::WRITE(1, "(2X,'A')");
      qx::io::WRITE(0, "(2X,'ARE YOU FINISHED?')");
      char answer = ' ';
      qx::io::BeginRead(0, "(A1)", 4);
      qx::io::GetChars(std::span<char>(&answer, 1));
      qx::io::EndStatement();
      qx::io::WRITE(1, "(2X,'B')");
      qx::io::Stop();
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(host.Files().at("OUT.TXT"), c.file);
    const std::string whole = question + "\nStop - Program terminated.\r\n";
    // substr clamps a room larger than the text, so 1000 compares the whole output.
    EXPECT_EQ(host.Stdout(), whole.substr(0, c.room));
    EXPECT_EQ(host.StdoutFate(), c.status == 0 ? State::kIntact : c.how);
  }
}

TEST(FailureReport, ReportFileIsClosedCompleteAfterAFailure) {
  FakeHost host;
  RunOnFake(host, [] {
    qx::io::Open(1, "PART.TXT");
    qx::io::WRITE(1, "(2X,'SO FAR')");
    // The failure report goes out first, then the common end of run closes unit 1.
    qx::io::RunTimeFailure(2100);
  });
  EXPECT_EQ(host.Files().at("PART.TXT"), "  SO FAR\r\n\x1a");
}

TEST(CheckedArithmetic, IntegerOverflowAndRealExceptions) {
  FakeHost host;
  // A body that returns without ending the run yields nullopt. The sum here is exactly the largest
  // 32-bit integer; one more fails with 2201.
  EXPECT_EQ(RunOnFake(host, [] { EXPECT_EQ(qx::io::AddChecked(2147483646, 1), 2147483647); }),
            std::nullopt);
  EXPECT_EQ(RunOnFake(host, [] { qx::io::AddChecked(2147483647, 1); }), 1);
  EXPECT_NE(host.Stdout().find("Error Code 2201"), std::string::npos);

  struct Case {
    double a, b;
    std::uint16_t code;
  };
  // In order: division by zero, a quotient of 1e616 that overflows, and 0/0, which has no defined
  // value.
  for (const Case c : {Case{1.0, 0.0, 2100}, Case{1e308, 1e-308, 2101}, Case{0.0, 0.0, 2136}}) {
    FakeHost each;
    RunOnFake(each, [c] {
      qx::io::RealClear();
      // volatile keeps the division at run time; one folded during compilation would raise no
      // floating-point flags.
      volatile double a = c.a;
      volatile double b = c.b;
      const double q = a / b;
      qx::io::RealCheck(q);
    });
    EXPECT_NE(each.Stdout().find("Error Code " + std::to_string(c.code) + "\r\n"),
              std::string::npos) << c.code;
  }
  // Underflow and precision loss are silent.
  EXPECT_EQ(RunOnFake(host, [] {
              qx::io::RealClear();
              volatile double tiny = 1e-308;
              // The product would be 1e-408, too small for a 64-bit real, and 1/3 has no exact
              // binary form.
              qx::io::RealCheck(tiny * 1e-100, 1.0 / 3.0);
            }),
            std::nullopt);
}

TEST(CheckedArithmetic, ExponentialArgumentRange) {
  FakeHost host;
  // The limit lies between 22712.0 and 22712.8. The accepted result exceeds the largest 64-bit
  // real, so the check asks for more than 1e300, which infinity meets.
  EXPECT_EQ(RunOnFake(host, [] { EXPECT_GT(qx::io::ExpChecked(22712.0), 1e300); }), std::nullopt);
  EXPECT_EQ(RunOnFake(host, [] { qx::io::ExpChecked(22712.8); }), 1);
  EXPECT_NE(host.Stdout().find("EXP argument range\r\n  Error Code 2103\r\n"), std::string::npos);
}

}  // namespace

namespace {

TEST(FailureReport, NoRoomForAnotherUnitContext) {
  qx::platform::FakeHost host;
  const auto status = qx::platform::RunOnFake(host, [] {
    // No UnitReturn follows, so contexts pile up until UnitStart refuses one before storing it.
    // The loop must run past kMaxContexts, so raising that to 9 or more needs a longer loop.
    for (int depth = 0; depth < 9; ++depth) qx::io::UnitStart("INLIST");
  });
  EXPECT_EQ(status, 1);
  EXPECT_NE(host.Stdout().find("? Error: no room in heap\r\n  Error Code 2001\r\n"),
            std::string::npos);
}

}  // namespace
