#include "cli/pipeline.h"

#include <tbb/info.h>

#include <charconv>
#include <string>
#include <system_error>

namespace qxem::cli {

unsigned DefaultThreads() {
  const int n = tbb::info::default_concurrency();
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

unsigned UsableThreads(unsigned requested) {
  const unsigned cores = DefaultThreads();
  return requested == 0 || requested > cores ? cores : requested;
}

CLI::Option* AddJobsOption(CLI::App* sub, unsigned& threads) {
  return sub->add_option("-j,--jobs", threads, "Threads, 0 to 4096 (default 0: all cores; more than the cores is as many)")
      ->type_name("N")
      ->check(CLI::Range(0u, 4096u))
      ->transform([](std::string text) {
        // Text that is no count in range is left to the range check's message.
        unsigned n = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || end != text.data() + text.size() || n > 4096) return text;
        return std::to_string(UsableThreads(n));
      });
}

}  // namespace qxem::cli
