// qxem forward on bad input and failing output: one located line on
// standard error, the documented exit status, and never a partial -o file.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxem/coil.h"
#include "qxem/forward.h"
#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

// One run of the command on one input file. The message leaves out the path because each case gets
// a temporary folder of its own.
struct BadCase {
  const char* file;  // its name decides CSV or JSON Lines
  std::string text;
  std::vector<std::string> options;
  std::string message;  // after "<path>"; or the whole line when it starts with "qxem"
};

// The engine words what is wrong with a coil set; the command adds where.
std::string CoilListFault(const std::string& list) { return ParseCoilList(list).error().message; }
// The list must parse and the seed transform must refuse it, since the result is dereferenced and
// its error taken unchecked. The 30000.0 and an h part in the list match the f30000 and --height
// of the command line: "HCP1h1" here goes with "--coils HCP1f30000 --height 1" in the case.
std::string SeedFault(const std::string& list) {
  return Forward::Create(*ParseCoilList(list, 30000.0), Transform::kSeed).error().message;
}

TEST(ForwardBadInput, OneLocatedLineStatusTwoAndNoOutputFile) {
  const BadCase cases[] = {
      {"m.csv", "x,res1,res2,thick1\n1,10,20,1\n2,10,abc,1\n", {}, ":3: res2: \"abc\" is not a number"},
      {"m.csv", "res1,res2,thick1\n10,nan,1\n", {}, ":2: res2: \"nan\" is not a finite number"},
      {"m.csv", "layer1,layer2,depth1\n10,20,inf\n", {}, ":2: depth1: \"inf\" is not a finite number"},
      {"m.csv", "res1,res2,thick1\n10,20,0\n", {}, ":2: thick1: \"0\" is not a positive thickness"},
      {"m.csv", "res1,res2,thick1\n10,20,-2\n", {}, ":2: thick1: \"-2\" is not a positive thickness"},
      {"m.csv", "layer1,layer2,depth1\n10,-20,3\n", {}, ":2: layer2: \"-20\" is a negative conductivity"},
      {"m.csv", "res1,res2,thick1\n-10,20,3\n", {}, ":2: res1: \"-10\" is a negative resistivity"},
      {"m.csv", "res1\n0\n", {}, ":2: res1: \"0\" is a zero resistivity (an infinite conductivity)"},
      {"m.csv", "layer1,layer2,depth1,depth2,layer3\n1,2,5,4,3\n", {}, ":2: depth2: \"4\" is not below depth1"},
      {"m.csv", "layer1,layer2\n1,2\n", {}, ":1: missing column depth1"},
      {"m.csv", "x,y\n1,2\n", {}, ":1: missing column layer1 (or res1)"},
      {"m.csv", "x,layer1,x\n1,2,3\n", {}, ":1: duplicated column x"},
      {"m.csv", "x,layer1\n1,2\n3\n", {}, ":3: 1 cells where the header has 2"},
      {"m.csv", "x,layer1\n1,2,3\n", {}, ":2: 3 cells where the header has 2"},
      {"m.csv", "", {}, ":1: empty file: no header"},
      {"m.jsonl", "", {}, ":1: empty file: no models"},
      {"m.csv", "layer1\n\"10\n", {}, ":2: a quoted cell is not closed"},
      {"m.jsonl", "{\"layer\": [10]}\n{\"layer\": [10, \"abc\"], \"depth\": [1]}\n", {},
       ":2: layer2: \"abc\" is not a number"},
      {"m.jsonl", "{\"res\": [10, 20], \"thick\": [0]}\n", {}, ":1: thick1: \"0\" is not a positive thickness"},
      {"m.jsonl", "{\"res\": [10, 20]}\n", {}, ":1: thick: 0 values for a 2-layer model, which needs 1"},
      {"m.jsonl", "{\"x\": 1}\n", {}, ":1: missing field layer (or res)"},
      {"m.jsonl", "{\"layer\": [1], \"layer\": [2]}\n", {}, ":1: duplicated field layer"},
      {"m.jsonl", "{\"layer\": [1]\n", {}, ":1: not valid JSON: expected ',' or '}' at character 14"},
      {"m.jsonl", "{\"readings\": 1, \"layer\": [1]}\n", {},
       ":1: field readings would clash with the output's field of that name"},
      {"m.jsonl", "{\"layer\": 5}\n", {}, ":1: layer: not an array of numbers"},
      {"m.jsonl", "{\"layer\": [1, null], \"depth\": [2]}\n", {}, ":1: layer2: null is not a number"},
      {"m.csv", "x,HCP10f6400h0,layer1\n1,2,3\n", {},
       ":1: column HCP10f6400h0 would clash with an output column of that name"},
      {"m.csv", "layer1\n10\n", {"--coils", "HCP1f30000,XCP2"}, "qxem forward: --coils: " + CoilListFault("HCP1f30000,XCP2")},
      {"m.csv", "layer1\n10\n", {"--coils", ""}, "qxem forward: --coils: no coil pair given"},
      {"m.csv", "layer1\n10\n", {"--coils", "HCP1e-200"}, "qxem forward: --coils: " + CoilListFault("HCP1e-200")},
      {"m.csv", "layer1\n10\n", {"--coils", "HCP1f1e-320"}, "qxem forward: --coils: " + CoilListFault("HCP1f1e-320")},
      {"m.csv", "layer1\n10\n", {"--height", "1e9"},
       "qxem forward: --height: 1e+09 m is outside 0 to 10 m, the range the forward model is computed right in"},
      {"m.csv", "layer1\n10\n", {"--coils", "PRP1f30000", "--transform", "seed"}, "qxem forward: " + SeedFault("PRP1")},
      {"m.csv", "layer1\n10\n", {"--coils", "HCP1f30000", "--height", "1", "--transform", "seed"},
       "qxem forward: " + SeedFault("HCP1h1")},
      {"m.csv", "layer1,layer2,depth1\n0,10,1\n", {"--transform", "seed"},
       ":2: layer1: \"0\" is a zero conductivity, which the seed transform cannot take"},
  };
  for (const BadCase& c : cases) {
    // A new folder for each case, so that the listing below shows what this run alone left.
    TempDir dir;
    dir.Write(c.file, c.text);
    // The output takes the input's format by its extension, so no case mixes the two formats.
    const std::string out = std::string("out.") + (std::string(c.file).find("jsonl") != std::string::npos ? "jsonl" : "csv");
    std::vector<std::string> args = {"forward", dir.Path(c.file), "-o", dir.Path(out)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome run = RunQxem(args);
    // rfind with position 0 tests for a prefix. A message starting with "qxem" is about an option
    // and stands as it is; another one, such as ":3: res2: ...", gets the input's path in front.
    const std::string line = c.message.rfind("qxem", 0) == 0 ? c.message : dir.Path(c.file) + c.message;
    EXPECT_EQ(run.status, 2) << c.message;
    // The whole of standard error is compared, so a second line or a usage hint would fail here.
    EXPECT_EQ(run.err, line + "\n");
    // The input is the only entry left: neither the -o file nor a temporary one under another
    // name.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{c.file}) << c.message;
  }
}

TEST(ForwardBadInput, StandardInputIsNamedAndEarlierRowsStillStream) {
  // The first two rows are good and must be written although the third stops the run; the row with
  // 30 comes after the fault and is not reached.
  const Outcome run = RunQxem({"forward", "--coils", "HCP1f30000"}, Input("layer1\n10\n20\nx\n30\n"));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "<stdin>:4: layer1: \"x\" is not a number\n");
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3);  // header and two rows
}

// A hostile cell cannot make the message many lines or megabytes long.
TEST(ForwardBadInput, TheMessageIsOneLineWithTheCellCut) {
  // 10 MiB of one letter in a single cell.
  const std::string big(10 << 20, 'z');
  const struct {
    std::string text;
    std::string err;
  } cases[] = {
      {std::string("layer1\n\"1\n2\0\r\"\n", 15), "<stdin>:2: layer1: \"1\\n2\\x00\\r\" is not a number\n"},
      {"layer1\n" + big + "\n", "<stdin>:2: layer1: \"" + std::string(40, 'z') + "...\" is not a number\n"},
  };
  for (const auto& c : cases) {
    const Outcome run = RunQxem({"forward", "--coils", "HCP1f30000"}, Input(c.text));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
    const Outcome kept = RunQxem({"forward", "--coils", "HCP1f30000", "--keep-going"}, Input(c.text));
    // Only the beginning is compared, because --keep-going goes on to print a summary line after
    // the row messages.
    EXPECT_EQ(kept.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(std::count(kept.out.begin(), kept.out.end(), '\n'), 2);  // the error column is cut too
    EXPECT_LT(kept.out.size(), 200u);
  }
  // The same rule for an option's value: its line feed, printed raw, would make a third line.
  const Outcome option = RunQxem({"forward", "-j", "1\n2"}, Input("layer1\n10\n"));
  EXPECT_EQ(option.status, 2);
  EXPECT_EQ(std::count(option.err.begin(), option.err.end(), '\n'), 2) << option.err;  // and the hint
}

TEST(ForwardKeepGoing, EveryRowWithAnErrorColumnAndStatusTwo) {
  TempDir dir;
  // Rows a and d are good, b has a cell that is no number and c has too few cells, so both kinds
  // of row fault lie between rows that must still be computed.
  dir.Write("m.csv", "id,res1,res2,thick1\na,50,200,2.5\nb,50,abc,2.5\nc,50\nd,50,200,2.5\n");
  const Outcome run = RunQxem({"forward", "--coils", "HCP1f30000", "--keep-going", dir.Path("m.csv"), "-o", dir.Path("o.csv")});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, dir.Path("m.csv") + ":3: res2: \"abc\" is not a number\n" + dir.Path("m.csv") +
                         ":4: 2 cells where the header has 4\n"
                         "qxem forward: 2 of 4 rows failed (see the error column)\n");
  // The expected readings come from a plain run on the same model, so no computed number is fixed
  // here and the test holds only that --keep-going does not change them.
  const Outcome good = RunQxem({"forward", "--coils", "HCP1f30000"}, Input("id,res1,res2,thick1\na,50,200,2.5\n"));
  // The 3 skips the line feed, the "a" and the comma; what remains is the three readings and the
  // line end, which is dropped again below to make room for the error cell.
  const std::string readings = good.out.substr(good.out.find("\na,") + 3);  // with its line end
  // A failed row keeps its id and has its three reading cells empty, so the column count stays
  // that of the header. A good row ends in a comma, its empty error cell. Quotes inside the
  // message are doubled as CSV requires.
  EXPECT_EQ(dir.Read("o.csv"), "id,HCP1f30000h0,HCP1f30000h0_inph,HCP1f30000h0_quad,error\n"
                               "a," + readings.substr(0, readings.size() - 1) + ",\n"
                               "b,,,,\"res2: \"\"abc\"\" is not a number\"\n"
                               "c,,,,2 cells where the header has 4\n"
                               "d," + readings.substr(0, readings.size() - 1) + ",\n");

  const Outcome json = RunQxem({"forward", "--coils", "HCP1f30000", "--keep-going", "--format", "jsonl"},
                           Input("{\"id\": 1, \"layer\": [-1]}\n{bad\n{\"id\": 3, \"layer\": [10]}\n"));
  EXPECT_EQ(json.status, 2);
  // Takes only text that ends in a line feed, so an unfinished last line would be dropped and show
  // up in the count of three below.
  const auto lines = [](const std::string& s) {
    std::vector<std::string> v;
    for (std::size_t p = 0, q; (q = s.find('\n', p)) != std::string::npos; p = q + 1) v.push_back(s.substr(p, q - p));
    return v;
  };
  const std::vector<std::string> out = lines(json.out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "{\"id\": 1, \"readings\": null, \"error\": \"layer1: \\\"-1\\\" is a negative conductivity\"}");
  // This line could not be parsed, so there is no id to pass on; the row still gets its place in
  // the output, which keeps output lines matched to input lines.
  EXPECT_EQ(out[1], "{\"readings\": null, \"error\": \"not valid JSON: expected a name at character 2\"}");
  EXPECT_EQ(out[2].rfind("{\"id\": 3, \"readings\": {\"HCP1f30000h0\": {\"eca\": ", 0), 0u);
  // The expected ending is 17 characters long. Only the start and the end of the good row are
  // checked, not its numbers.
  EXPECT_EQ(out[2].substr(out[2].size() - 17), "}, \"error\": null}");
}

TEST(ForwardKeepGoing, HeaderFaultsStillStopTheRun) {
  // A header without a layer column makes every row unusable, so --keep-going has nothing to
  // continue with, and not even an output header is written.
  const Outcome run = RunQxem({"forward", "--keep-going"}, Input("x,y\n1,2\n"));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "<stdin>:1: missing column layer1 (or res1)\n");
  EXPECT_EQ(run.out, "");
}

std::string ManyModels(int rows) {
  std::string s = "x,layer1,layer2,depth1\n";
  for (int i = 0; i < rows; ++i) s += std::to_string(i) + ",20,5,2.5\n";
  return s;
}

TEST(ForwardOutputFailure, AFullDiskIsStatusOneAndLeavesNoFile) {
  TempDir dir;
  dir.Write("m.csv", ManyModels(600));
  // The 20000 caps the size of a file the command may write. 600 rows pass it once they average 34
  // bytes, so the failure comes in the middle of the output. The run is inside the folder, hence
  // the bare out.csv in the message.
  const Outcome limited = RunQxem({"forward", "m.csv", "-o", "out.csv"},
                              InDir(dir.path(), Stdout::kCaptured, 20000));
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.err, "qxem forward: out.csv: File too large\n");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"m.csv"});

  // Writes to /dev/full fail with "No space left on device", which tests standard output where no
  // file can be removed.
  const Outcome full = RunQxem({"forward", "m.csv"}, InDir(dir.path(), Stdout::kDevFull));
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "qxem forward: <stdout>: No space left on device\n");
}

// A reader that leaves is no failure of ours: 141 (128 + SIGPIPE) and no
// message, as coreutils end; a closed descriptor is one.
TEST(ForwardOutputFailure, AReaderThatLeftIsStatus141AndAClosedDescriptorStatusOne) {
  TempDir dir;
  dir.Write("m.csv", ManyModels(10));
  const Outcome gone = RunQxem({"forward", dir.Path("m.csv")}, InDir("", Stdout::kClosedPipe));
  EXPECT_EQ(gone.status, 141);
  EXPECT_EQ(gone.err, "");
  const Outcome closed = RunQxem({"forward", dir.Path("m.csv")}, InDir("", Stdout::kClosed));
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, "qxem forward: <stdout>: Bad file descriptor\n");
}

TEST(ForwardOutputFailure, AnUnreadableInputIsStatusOne) {
  TempDir dir;
  // Status 1 is for files that cannot be read or written, in contrast to the 2 for faults in their
  // content or in the options.
  const Outcome missing = RunQxem({"forward", dir.Path("none.csv"), "-o", dir.Path("o.csv")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "qxem forward: " + dir.Path("none.csv") + ": No such file or directory\n");
  // A folder exists, so it is not reported as missing but with the system's own reason.
  const Outcome folder = RunQxem({"forward", dir.path(), "-o", dir.Path("o.csv")});
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err, "qxem forward: " + dir.path() + ": Is a directory\n");
  EXPECT_TRUE(dir.Entries().empty());
}

// An interrupt or a kill while the output is being written leaves nothing
// new in the folder, and a file that was there as it was.
TEST(ForwardOutputFailure, AnInterruptOrAKillLeavesNoTemporaryFile) {
  // SIGKILL cannot be caught, so no cleanup code runs for it. It passes only if the unfinished
  // output has no name in the folder at all.
  for (const int sig : {SIGTERM, SIGINT, SIGKILL}) {
    for (const bool replacing : {false, true}) {
      TempDir dir;
      if (replacing) dir.Write("out.csv", "old\n");
      // The write end of the command's input stays open until after the wait, so the command keeps
      // waiting for rows instead of finishing normally.
      const auto [pid, input] = StartQxem({"forward", "-o", dir.Path("out.csv")});
      // The header makes the command open its output; more rows never come.
      ASSERT_EQ(::write(input, "layer1\n10\n", 10), 10);
      // Polls for at most 2000 x 5 ms, about 10 s. A signal sent before the output was open would
      // leave the folder unchanged for the wrong reason, and the test would prove nothing.
      bool started = false;
      for (int i = 0; i < 2000 && !started; ++i) {
        started = HoldsUnnamedFileIn(pid, dir.path());
        if (!started) ::usleep(5000);
      }
      ASSERT_TRUE(started) << "no output file was opened";
      ::kill(pid, sig);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ::close(input);
      // The process must have died of the signal itself; an ordinary exit with a status such as
      // 128 + sig does not count.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
      // Looked at only after waitpid, when the process is gone and can no longer change the
      // folder.
      EXPECT_EQ(dir.Entries(), replacing ? std::vector<std::string>{"out.csv"} : std::vector<std::string>{}) << sig;
      if (replacing) {
        EXPECT_EQ(dir.Read("out.csv"), "old\n");
      }
    }
  }
}

}  // namespace
}  // namespace qxem::e2e
