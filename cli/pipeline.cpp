#include "cli/pipeline.h"

#include <tbb/info.h>

namespace qxem::cli {

unsigned DefaultThreads() {
  const int n = tbb::info::default_concurrency();
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

}  // namespace qxem::cli
