#include "cli/pipeline.h"

#include <tbb/info.h>

#include <cstdint>
#include <string>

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
        // Read as the option parser reads a count (spaces around it, 0x,
        // 0o, 0b and leading-zero octal forms), then cut to the cores;
        // text that is no count (a negative one would wrap round) is left
        // to the range check's message, as given; a signed zero is 0.
        const std::string trimmed = CLI::detail::trim_copy(text);
        std::uint64_t n = 0;
        if (trimmed.starts_with('-')) {
          std::int64_t s = 0;
          if (!CLI::detail::lexical_cast(trimmed, s) || s != 0) return text;
        } else if (!CLI::detail::lexical_cast(trimmed, n)) {
          return text;
        }
        return std::to_string(n > 4096 ? n : UsableThreads(static_cast<unsigned>(n)));
      });
}

}  // namespace qxem::cli
