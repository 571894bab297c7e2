/*
 * Feeds fixed byte streams through real pipes and compares the lines that PipeInput returns. One
 * test reads a table of streams until ReadLine gives nullopt; the other raises a flag between two
 * reads, seen through the interruption callback. A pipe is filled and its writing end closed
 * before reading starts, so no second thread is needed.
 */
#include "platform/pipe_input.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace qx::platform {
namespace {

// "abc...zabc..." so that a cut shows which part of a line was kept.
std::string Pattern(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
  return text;
}

// The whole stream sits in a real pipe whose writing end is closed.
struct Pipe {
  explicit Pipe(const std::string& bytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    read_fd = fds[0];
    // Nothing reads yet, so the stream must fit in the pipe; the longest here, 9004 bytes, is well
    // under the default capacity of 64 KiB. Closing this end afterwards lets the reader see the
    // end of the stream.
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
  }
  ~Pipe() { ::close(read_fd); }
  int read_fd;
};

struct Case {
  const char* what;
  std::string bytes;
  std::size_t max;
  std::vector<std::string> lines;
};

TEST(PipeInput, SplitsTheStreamIntoLines) {
  using namespace std::string_literals;
  // With read blocks of 4096 bytes, the line feed after Pattern(9000) lies at offset 808 of the
  // third block.
  const std::vector<Case> cases{
      {"lines end at LF", "3\nY\n", 126, {"3", "Y"}},
      {"empty lines", "\n\n", 126, {"", ""}},
      {"CR and Ctrl-Z pass through", "10,100\r\n\x1a\n", 126, {"10,100\r", "\x1a"}},
      {"all byte values pass", "\0\t\xff\n"s, 126, {"\0\t\xff"s}},
      {"last line without LF", "abc\nxyz", 126, {"abc", "xyz"}},
      {"empty stream", "", 126, {}},
      {"126 characters kept whole", Pattern(126) + "\n", 126, {Pattern(126)}},
      {"127th character dropped", Pattern(127) + "\nb\n", 126, {Pattern(126), "b"}},
      {"500-byte line cut, rest dropped", Pattern(500) + "\nnext\n", 126, {Pattern(126), "next"}},
      {"name prompt keeps 79", Pattern(80) + "\n", 79, {Pattern(79)}},
      {"cut line without LF at the end", Pattern(200), 126, {Pattern(126)}},
      {"line longer than a read block", Pattern(5000) + "\nend\n", 10000, {Pattern(5000), "end"}},
      {"LF in a later block", Pattern(9000) + "\nend", 126, {Pattern(126), "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe pipe{c.bytes};
    PipeInput input{pipe.read_fd};
    std::vector<std::string> lines;
    while (std::optional<std::string> line = input.ReadLine(c.max)) lines.push_back(*line);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(input.ReadLine(c.max), std::nullopt) << "the end stays the end";
  }
}

TEST(PipeInput, RecordedSignalEndsReadingAlthoughBytesWait) {
  Pipe pipe{"first\nsecond\n"};
  bool signalled = false;
  PipeInput input{pipe.read_fd, [&] { return signalled; }};
  EXPECT_EQ(input.ReadLine(126), "first");
  // The first read has already brought "second" into the block, so bytes at hand must be withheld
  // too.
  signalled = true;
  EXPECT_EQ(input.ReadLine(126), std::nullopt);
}

}  // namespace
}  // namespace qx::platform
