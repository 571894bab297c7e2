// The program: its storage first, then the arithmetic, the console units
// and MAIN, which ends the run itself.
//
// Storage. MODEL, the unit list and the unit-context stack are fixed data of
// the program image: when the program has loaded, they exist. What the start
// obtains before anything else is the stack the deepest call chain needs and
// a reserve of dynamic storage; without them only "Not Enough Memory" is
// written and the run ends with status 1.
//
// Stack exhaustion ("stack overflow", 2000) cannot happen, so nothing detects
// it: no unit calls itself, directly or through others, and the deepest call
// chain (MAIN -> CORREC -> INLIST -> a statement -> the host) is fixed and
// uses under 16 KiB, the arguments and environment included. At load the
// kernel maps 128 KiB of stack, or the whole stack when its limit is smaller;
// with a limit of at least kStackBytes the run never needs the stack to grow,
// which an address-space limit could refuse.
//
// Dynamic storage (strings, block buffers, the host's objects) comes from the
// heap. When it runs out, the reserve is given back so that the failure
// report "no room in heap" (2001) can be written and every unit closed.
#include <sys/resource.h>
#include <unistd.h>

#include <cfenv>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string_view>
#include <utility>

#include "io/api.h"
#include "platform/linux_host.h"
#include "session/program_units.h"

namespace {

// Four times what the deepest call chain uses.
constexpr rlim_t kStackBytes{64 * 1024};
// Far more than the failure report and the closing of the units need (a few
// KiB): an address-space limit that leaves less than this to spare is met at
// the start, not in the middle of a report.
constexpr std::size_t kReserveBytes{512 * 1024};

enum class Phase { kStarting, kRunning, kReserveSpent };

// A new handler is a plain function: the reserve it gives back can only be
// reached through process-wide state, set once in main().
struct Storage {
  void* reserve{nullptr};
  Phase phase{Phase::kStarting};
};
Storage g_storage;

[[noreturn]] void NotEnoughMemory() {
  constexpr std::string_view kText{"Not Enough Memory"};
  std::string_view rest{kText};
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::_Exit(1);
}

bool StackSuffices() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_STACK, &limit) != 0) return true;
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kStackBytes;
}

void StorageExhausted() {
  switch (g_storage.phase) {
    case Phase::kStarting:
      NotEnoughMemory();
    case Phase::kRunning:
      g_storage.phase = Phase::kReserveSpent;
      std::free(std::exchange(g_storage.reserve, nullptr));
      qx::io::RunTimeFailure(2001);
    case Phase::kReserveSpent:
      // Even the reserve did not suffice for the report and the closes.
      std::_Exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!StackSuffices()) NotEnoughMemory();
  // Not through new: with the address space this short even the storage
  // for throwing an exception may be missing.
  g_storage.reserve = std::malloc(kReserveBytes);
  if (g_storage.reserve == nullptr) NotEnoughMemory();
  std::set_new_handler(StorageExhausted);

  qx::platform::LinuxHost host(argc, argv);
  std::feclearexcept(FE_ALL_EXCEPT);
  qx::io::StartRun(host);
  g_storage.phase = Phase::kRunning;
  qx::session::MAIN();
}
