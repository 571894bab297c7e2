// The program: fixed storage first, then the arithmetic, the console units
// and MAIN, which ends the run itself.
#include <cfenv>

#include "io/api.h"
#include "platform/linux_host.h"
#include "session/program_units.h"

int main(int argc, char** argv) {
  qx::platform::LinuxHost host(argc, argv);
  std::feclearexcept(FE_ALL_EXCEPT);
  qx::io::StartRun(host);
  qx::session::MAIN();
}
