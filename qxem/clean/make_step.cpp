#include "qxem/clean/steps.h"

namespace qxem::clean {

Expected<std::unique_ptr<Step>> MakeStep(const StepRequest& request, const Layout& layout) {
  if (request.make) return request.make(layout);
  const std::string& a = request.argument;
  if (request.name == "range") return MakeRange(a, layout);
  if (request.name == "percentile") return MakePercentile(a, layout);
  if (request.name == "rolling") return MakeRolling(a, layout);
  if (request.name == "repeated") return MakeRepeated(a, layout);
  if (request.name == "crop") return MakeCrop(request, layout);
  if (request.name == "temperature") return MakeTemperature(a, layout);
  if (request.name == "drift") return MakeDrift(a, layout);
  return Error{"no cleaning step \"" + request.name + "\" (range, percentile, rolling, repeated, crop, temperature, drift)"};
}

}  // namespace qxem::clean
