/*
 * Runs OutputFile and RemoveStaleTemporaries against the real file system, in a new folder for
 * each test. Most tests follow one path: construct an OutputFile, Write, perhaps Flush, then
 * Commit or leave the scope without it, and look at the folder's entries, contents and modes. The
 * inner blocks matter, because the destructor is what discards uncommitted output. Later tests
 * bring in FIFOs, sockets, locks and a broken pipe, where the order in which the two ends are
 * opened or closed decides the result.
 */
#include "cli/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/errors.h"

namespace qxem::cli {
namespace {

// Gives each test an empty folder of its own, so that Entries() can be compared with the exact
// list of names expected and a leftover temporary shows up as an extra one.
class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen letters over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/qxem_output_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // unlink does not remove folders and rmdir needs an empty one, so a test that makes a
    // subfolder has to remove it itself.
    for (const std::string& name : Entries()) ::unlink((dir_ + "/" + name).c_str());
    ::rmdir(dir_.c_str());
  }
  // Hidden names are included, since the temporaries begin with a dot. The order is whatever
  // readdir gives; tests that expect several names sort first.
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
    // This is four times the 1 << 18 buffer: Write first flushes the four bytes it holds, then
    // sends this string straight to the descriptor in blocks.
    out.Write(std::string(1 << 20, 'x'));  // more than the buffer
    out.Flush();
    EXPECT_TRUE(Entries().empty());  // an unnamed file: not even a temporary
    out.Commit();
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.csv"});
  EXPECT_EQ(Read("out.csv").size(), 4u + (1u << 20));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/out.csv").c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(OutputFileTest, WithoutUnnamedFilesAHiddenTemporaryStandsBeside) {
  OutputOptions named;
  named.unnamed = false;
  // The round without a commit comes first and must leave the folder empty, or the second round
  // would count more than one entry.
  for (const bool commit : {false, true}) {
    {
      OutputFile out(dir_ + "/out.csv", named);
      out.Write("a\n");
      out.Flush();
      const auto during = Entries();
      ASSERT_EQ(during.size(), 1u);
      // rfind with position 0 can only match at the start, so this tests for the prefix; the six
      // random letters after it are not compared.
      EXPECT_EQ(during[0].rfind(".out.csv.", 0), 0u);
      if (commit) out.Commit();
    }
    EXPECT_EQ(Entries(), commit ? std::vector<std::string>{"out.csv"} : std::vector<std::string>{});
  }
}

// Run as root, the owner and group carry over too.
TEST_F(OutputFileTest, AReplacedFileKeepsItsOwnerForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  const std::string path = dir_ + "/out.csv";
  for (const bool unnamed : {true, false}) {
    { std::ofstream(path) << "old\n"; }
    ASSERT_EQ(::chown(path.c_str(), 12345, 23456), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    OutputOptions options;
    options.unnamed = unnamed;
    {
      OutputFile out(path, options);
      out.Write("new\n");
      out.Commit();
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u) << unnamed;
    EXPECT_EQ(st.st_gid, 23456u) << unnamed;
    // The mask 07777 takes in the set-id and sticky bits, so one gained along the way would also
    // fail the test.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << unnamed;
  }
}

TEST_F(OutputFileTest, AReplacedFileKeepsItsMode) {
  // A new file gets at most 0666, so the execute bits of 0755 can only have come from the file
  // being replaced.
  for (const mode_t mode : {0600, 0640, 0755}) {
    for (const bool unnamed : {true, false}) {
      const std::string path = dir_ + "/out.csv";
      { std::ofstream(path) << "old\n"; }
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      OutputOptions options;
      options.unnamed = unnamed;
      {
        OutputFile out(path, options);
        out.Write("new\n");
        out.Commit();
      }
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode) << unnamed;
      EXPECT_EQ(Read("out.csv"), "new\n");
      EXPECT_EQ(Entries(), std::vector<std::string>{"out.csv"});
    }
  }
}

TEST_F(OutputFileTest, AFailureLeavesNeitherFileNorTemporary) {
  try {
    OutputFile out(dir_ + "/out.csv");
    out.Write("partial\n");
    out.Flush();
    // Unwinding destroys `out` before the handler runs. The flush has already sent the data to the
    // file, so the destructor has real content to discard, not just a buffer.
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
    // The flushed bytes are in a separate file until the commit, so a reader of the name still
    // gets the old content.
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
    // The path has no link in it, so the target equals the name given and the message is the plain
    // one, without the "symbolic link to" wording.
    EXPECT_EQ(std::string(e.what()), dir_ + "/missing/out.csv: No such file or directory");
  }
}

// Each kind of thing an output name can be: what is there afterwards.
TEST_F(OutputFileTest, EachKindOfNameIsReplacedWrittenInPlaceOrRefused) {
  const std::string d = dir_ + "/";
  // A link to a regular file replaces the file; the link stays a link.
  { std::ofstream(d + "file.csv") << "old\n"; }
  ASSERT_EQ(::symlink("file.csv", (d + "link.csv").c_str()), 0);
  {
    OutputFile out(d + "link.csv");
    out.Write("new\n");
    out.Commit();
  }
  struct stat st {};
  ASSERT_EQ(::lstat((d + "link.csv").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read("file.csv"), "new\n");

  // A dangling link to a place that can be made makes the file there.
  ASSERT_EQ(::symlink("made.csv", (d + "dangling.csv").c_str()), 0);
  {
    // stat fails with ENOENT on the dangling link, so the constructor reads the link itself and
    // joins its relative text to the link's folder, giving made.csv beside it.
    OutputFile out(d + "dangling.csv");
    out.Write("made\n");
    out.Commit();
  }
  EXPECT_EQ(Read("made.csv"), "made\n");
  ASSERT_EQ(::lstat((d + "dangling.csv").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A FIFO is written in place and stays a FIFO.
  ASSERT_EQ(::mkfifo((d + "fifo").c_str(), 0600), 0);
  // The reader must be there first: opening a FIFO for writing blocks until one exists, and would
  // hang the constructor. O_NONBLOCK lets this end open with no writer yet.
  const int reader = ::open((d + "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    OutputFile out(d + "fifo");
    EXPECT_TRUE(out.is_stdout());  // streamed, nothing held back
    out.Write("through\n");
    out.Commit();
  }
  char buf[16] = {};
  EXPECT_EQ(::read(reader, buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf), "through\n");
  ::close(reader);
  ASSERT_EQ(::lstat((d + "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A link the kernel resolves itself, as /dev/stdout is: to a pipe here.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    // The text of such a link is not a path that could be followed, so the output has to be opened
    // through the name itself. That gives OutputFile a descriptor of its own, and the test still
    // closes pipe_fds[1].
    OutputFile out("/proc/self/fd/" + std::to_string(pipe_fds[1]));
    out.Write("piped\n");
    out.Commit();
  }
  ::close(pipe_fds[1]);
  char piped[16] = {};
  EXPECT_EQ(::read(pipe_fds[0], piped, sizeof piped), 6);
  EXPECT_EQ(std::string(piped), "piped\n");
  ::close(pipe_fds[0]);

  // A character device (the null device's numbers, made here) likewise.
  if (::mknod((d + "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    {
      OutputFile out(d + "null");
      out.Write("gone\n");
      out.Commit();
    }
    ASSERT_EQ(::lstat((d + "null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  } else {
    EXPECT_EQ(errno, EPERM);  // not root: no devices to make
  }

  // A socket: connected to and written to.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = d + "sock";
  // The address holds a path of fixed size, and OutputFile refuses a longer one with ENAMETOOLONG.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  {
    // A connection completes while it waits in the listen queue, so one thread can connect, write
    // and close before accept is called; the bytes stay readable.
    OutputFile out(sock);
    out.Write("socket\n");
    out.Commit();
  }
  const int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char got[16] = {};
  EXPECT_EQ(::read(peer, got, sizeof got), 7);
  EXPECT_EQ(std::string(got), "socket\n");
  ::close(peer);
  ::close(listener);

  // Refused, with the reason.
  ASSERT_EQ(::mkdir((d + "folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("nowhere/x.csv", (d + "lost.csv").c_str()), 0);
  // Each row is refused at a different step: "folder" by its file type, "folder/" by its last
  // character before any stat, and lost.csv when the file is to be made in a folder that does not
  // exist.
  const std::pair<std::string, std::string> refused[] = {
      {d + "folder", d + "folder: Is a directory"},
      {d + "folder/", d + "folder/: Is a directory"},
      {d + "lost.csv", d + "lost.csv: a symbolic link to " + d + "nowhere/x.csv, which cannot be made: "
                                                              "No such file or directory"},
  };
  for (const auto& [name, message] : refused) {
    try {
      OutputFile out(name);
      ADD_FAILURE() << name;
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  ::rmdir((d + "folder").c_str());
  std::vector<std::string> left = Entries();
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {"dangling.csv", "fifo", "file.csv", "link.csv", "lost.csv", "made.csv", "sock"};
  // The device is there only if mknod was permitted, so the expected list depends on who runs the
  // test.
  if (::access((d + "null").c_str(), F_OK) == 0) expected.push_back("null");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST_F(OutputFileTest, OnlyStaleTemporariesOfTheNameAreRemoved) {
  const std::string d = dir_ + "/";
  // Makes a one-byte file; `old` sets its times far into the past, so that it passes the sweep's
  // age check and only its name or a lock can spare it.
  auto make = [&](const std::string& name, bool old) {
    { std::ofstream(d + name) << "x"; }
    if (old) {
      const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
      ::utimensat(AT_FDCWD, (d + name).c_str(), times, 0);
    }
  };
  make(".out.csv.Ab12Z9", true);   // a killed run's
  make(".out.csv.held00", true);   // a running writer's, locked below
  make(".out.csv.newer0", false);  // just made: perhaps not yet locked
  make(".out.csv.ab", true);       // not our pattern
  make(".other.csv.Ab12Z9", true);
  make("out.csv", true);
  // A flock belongs to the open file description, so the sweep's own open of this file conflicts
  // with the lock even within one process.
  const int held = ::open((d + ".out.csv.held00").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(RemoveStaleTemporaries(d + "out.csv"), 1);
  ::close(held);
  std::vector<std::string> left = Entries();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".other.csv.Ab12Z9", ".out.csv.ab", ".out.csv.held00",
                                             ".out.csv.newer0", "out.csv"}));

  // A writer's own temporary is held while it runs.
  ::unlink((d + ".out.csv.newer0").c_str());
  // newer0 was removed just above because the loop below ages each name of its length; it would
  // then be swept too and the count would be 2.
  OutputOptions named;
  named.unnamed = false;
  OutputFile out(d + "out.csv", named);
  out.Write("y");
  out.Flush();
  make(".out.csv.held00", true);
  for (const std::string& name : Entries()) {
    // A temporary of out.csv has 15 characters: a dot, the 7 of the name, a dot and 6 letters.
    // This ages the writer's own temporary as well, after the flush that renewed its time, so only
    // the lock protects it.
    if (name.size() == 15 && name.rfind(".out.csv.", 0) == 0) {
      const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
      ::utimensat(AT_FDCWD, (d + name).c_str(), times, 0);
    }
  }
  EXPECT_EQ(RemoveStaleTemporaries(d + "out.csv"), 1);  // .out.csv.held00 only
  // The commit renames the temporary, so it succeeds only if the sweep left that name in place.
  out.Commit();
  EXPECT_EQ(Read("out.csv"), "y");
}

TEST_F(OutputFileTest, AReaderThatLeftIsNotAnIoError) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  // Standard output is swapped for a pipe with no reader and restored before the check at the end,
  // so that a failure message does not go into the broken pipe.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  ::close(pipe_fds[1]);
  // With the default action, SIGPIPE would end the test process before write could return EPIPE.
  const auto old = std::signal(SIGPIPE, SIG_IGN);
  bool gone = false;
  try {
    OutputFile out("-");
    out.Write("row\n");
    // Write only buffers these four bytes; the flush makes the system call that fails.
    out.Flush();
  } catch (const ReaderGone& e) {
    // 141 is 128 + 13, the status a shell reports for a process ended by SIGPIPE.
    gone = e.status() == 141;
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::signal(SIGPIPE, old);
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace qxem::cli
