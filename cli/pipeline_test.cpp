/*
 * Runs the ordered pipeline on small integer chunks to check the order of its output, its cap on
 * chunks in flight and the way an exception leaves it, then parses -j through a fresh CLI::App for
 * each text. The read and write lambdas change plain variables without a lock, which holds because
 * both stages are serial. The count of chunks in flight is changed from both stages and so is
 * atomic.
 */
#include "cli/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qxem::cli {
namespace {

struct Chunk {
  int first = 0;
  std::vector<int> values;
};

TEST(RunOrdered, WritesInInputOrderWhateverTheWorkTakes) {
  for (unsigned threads : {1u, 4u, 0u}) {
    int next = 0;
    std::vector<int> written;
    std::atomic<int> alive{0};
    int most_alive = 0;
    RunOrdered<Chunk>(
        threads,
        [&](Chunk& c) {
          if (next == 500) return false;
          c.first = next++;
          // Counted up here and down in the write stage, so a chunk counts from its filling until
          // it is written.
          most_alive = std::max(most_alive, ++alive);
          return true;
        },
        [&](Chunk& c) {
          // Uneven work, so that later chunks often finish first.
          if (c.first % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          // A reused chunk still holds the value of its last trip; assign replaces it, where an
          // append would leave the old one at index 0 for the writer.
          c.values.assign(1, c.first * 2);
        },
        [&](Chunk& c) {
          written.push_back(c.values[0]);
          --alive;
        });
    ASSERT_EQ(written.size(), 500u) << threads;
    for (int i = 0; i < 500; ++i) ASSERT_EQ(written[i], 2 * i) << threads;
    const unsigned n = threads == 0 ? DefaultThreads() : threads;
    // The pipeline's token count: 4 for one thread, 10 for four.
    EXPECT_LE(most_alive, static_cast<int>(2 * n + 2));
  }
}

TEST(RunOrdered, AnExceptionStopsTheRunAndReachesTheCaller) {
  int next = 0;
  int written = 0;
  EXPECT_THROW(RunOrdered<Chunk>(
                   2, [&](Chunk& c) { c.first = next++; return true; },
                   [&](Chunk& c) {
                     if (c.first == 50) throw std::runtime_error("bad");
                   },
                   [&](Chunk&) { ++written; }),
               std::runtime_error);
  // Chunk 50 never gets past the work stage and writing is in order, so at most chunks 0 to 49 are
  // written, fewer if the stop overtakes them.
  EXPECT_LE(written, 50);
}

// Every form of a count the option parser takes is cut to the cores.
TEST(JobsOption, EveryCountIsCutToTheCores) {
  const unsigned cores = DefaultThreads();
  // 06400 is octal for 3328 and so within the range; read as decimal it would be refused.
  const std::pair<const char*, unsigned> taken[] = {
      {"0", cores}, {"1", 1u}, {"4096", cores}, {" 990", cores}, {"990\n", cores}, {"0x1000", cores}, {"06400", cores},
      {"-0", cores}, {" -00", cores},
  };
  for (const auto& [text, threads] : taken) {
    CLI::App app;
    // A start value outside the range, so that an option left unset cannot pass for a parsed one.
    unsigned n = 12345;
    AddJobsOption(&app, n);
    // This overload of parse takes the arguments last to first, hence the value before "-j".
    app.parse(std::vector<std::string>{text, "-j"});
    EXPECT_EQ(n, threads) << text;
  }
  for (const char* text : {"4097", "-1", "x", "1e3"}) {
    CLI::App app;
    unsigned n = 12345;
    AddJobsOption(&app, n);
    EXPECT_THROW(app.parse(std::vector<std::string>{text, "-j"}), CLI::ParseError) << text;
  }
  // The value refused is told as given, not as a count wrapped round.
  for (const char* text : {"-1", "-4096"}) {
    CLI::App app;
    unsigned n = 12345;
    AddJobsOption(&app, n);
    try {
      app.parse(std::vector<std::string>{text, "-j"});
      ADD_FAILURE() << text;
    } catch (const CLI::ParseError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("Value ") + text + " not in range 0 to 4096"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace qxem::cli
