/*
 * Turns a step request into a step ready to run, choosing the maker by the request's name and
 * putting the option's name before any fault the maker reports.
 */
#include "qxem/clean/steps.h"

namespace qxem::clean {

namespace {

// A request that brings its own maker takes precedence over the built-in names.
StepResult Made(const StepRequest& request, const Layout& layout) {
  if (request.make) return request.make(layout);
  const std::string& a = request.argument;
  if (request.name == "range") return MakeRange(a, layout);
  if (request.name == "percentile") return MakePercentile(a, layout);
  if (request.name == "rolling") return MakeRolling(a, layout);
  if (request.name == "repeated") return MakeRepeated(a, layout);
  if (request.name == "crop") return MakeCrop(request, layout);
  if (request.name == "temperature") return MakeTemperature(a, layout);
  if (request.name == "drift") return MakeDrift(a, layout);
  // The empty message marks an unknown name for MakeStep, so a maker that fails must give a
  // non-empty reason.
  return Error{""};
}

}  // namespace

Expected<std::unique_ptr<Step>> MakeStep(const StepRequest& request, const Layout& layout) {
  StepResult step = Made(request, layout);
  if (step) return step;
  if (step.error().message.empty()) {
    return Error{"no cleaning step \"" + request.name + "\" (range, percentile, rolling, repeated, crop, temperature, drift)"};
  }
  // The makers give the reason; the step is named as the face names it.
  return Error{StepOption(request) + ": " + step.error().message};
}

}  // namespace qxem::clean
