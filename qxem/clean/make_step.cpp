#include "qxem/clean/steps.h"

namespace qxem::clean {

Expected<std::unique_ptr<Step>> MakeStep(const StepSpec& spec, const Layout& layout) {
  if (spec.make) return spec.make(layout);
  const std::string& a = spec.argument;
  if (spec.name == "range") return MakeRange(a, layout);
  if (spec.name == "percentile") return MakePercentile(a, layout);
  if (spec.name == "rolling") return MakeRolling(a, layout);
  if (spec.name == "repeated") return MakeRepeated(a, layout);
  if (spec.name == "crop") return MakeCrop(spec, layout);
  if (spec.name == "temperature") return MakeTemperature(a, layout);
  if (spec.name == "drift") return MakeDrift(a, layout);
  return Error{"no cleaning step \"" + spec.name + "\" (range, percentile, rolling, repeated, crop, temperature, drift)"};
}

}  // namespace qxem::clean
