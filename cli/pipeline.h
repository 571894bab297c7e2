// An ordered streaming pipeline: chunks are read one after another, worked
// on by up to `threads` threads at once, and written in the order they were
// read. At most a fixed number of chunks exist at any time and they are
// reused, so memory stays bounded whatever the length of the input.
#pragma once

#include <CLI/CLI.hpp>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <memory>
#include <mutex>
#include <vector>

namespace qxem::cli {

// The number of threads of "-j 0": all the cores this process may use.
unsigned DefaultThreads();

// The threads a run uses for "-j N": more than the cores gain nothing, so
// N is cut to DefaultThreads() without a word; 0 is DefaultThreads().
unsigned UsableThreads(unsigned requested);

// The "-j, --jobs N" option of a subcommand (0 to 4096, cut to the cores).
CLI::Option* AddJobsOption(CLI::App* sub, unsigned& threads);

// read(chunk) fills a chunk and returns false when there is nothing more
// (the chunk is then dropped); work(chunk) runs on any thread; write(chunk)
// sees the chunks in input order. An exception from any of them stops the
// pipeline and is rethrown here. threads 0 means DefaultThreads().
template <typename Chunk, typename Read, typename Work, typename Write>
void RunOrdered(unsigned threads, Read&& read, Work&& work, Write&& write) {
  if (threads == 0) threads = DefaultThreads();
  const std::size_t tokens = 2 * static_cast<std::size_t>(threads) + 2;
  std::vector<std::unique_ptr<Chunk>> owned;
  std::vector<Chunk*> free;
  std::mutex free_mutex;
  auto take = [&]() -> Chunk* {
    std::lock_guard<std::mutex> lock(free_mutex);
    if (free.empty()) {
      owned.push_back(std::make_unique<Chunk>());
      return owned.back().get();
    }
    Chunk* c = free.back();
    free.pop_back();
    return c;
  };
  auto give_back = [&](Chunk* c) {
    std::lock_guard<std::mutex> lock(free_mutex);
    free.push_back(c);
  };
  tbb::task_arena arena(static_cast<int>(threads));
  arena.execute([&] {
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, Chunk*>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& fc) -> Chunk* {
                                         Chunk* c = take();
                                         if (!read(*c)) {
                                           give_back(c);
                                           fc.stop();
                                           return nullptr;
                                         }
                                         return c;
                                       }) &
            tbb::make_filter<Chunk*, Chunk*>(tbb::filter_mode::parallel,
                                             [&](Chunk* c) {
                                               work(*c);
                                               return c;
                                             }) &
            tbb::make_filter<Chunk*, void>(tbb::filter_mode::serial_in_order, [&](Chunk* c) {
              write(*c);
              give_back(c);
            }));
  });
}

}  // namespace qxem::cli
