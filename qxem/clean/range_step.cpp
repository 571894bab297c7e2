// --range COIL:MIN:MAX: a reading outside [MIN, MAX] is left out.
#include <cmath>

#include "qxem/clean/steps.h"
#include "qxem/number_text.h"

namespace qxem::clean {

namespace {

// Needs no pass over the survey beforehand, as the limits are fixed by the argument and each
// reading is judged alone.
class RangeStep : public Step {
 public:
  RangeStep(const Layout& layout, std::size_t channel, double lo, double hi)
      : layout_(layout), channel_(channel), lo_(lo), hi_(hi),
        reason_("outside " + ShortestText(lo) + " to " + ShortestText(hi)) {}

  bool Independent() const override { return true; }
  bool ReadsReadingsOnly() const override { return true; }

  void Push(Stations& in, Stations& out, Log& log) override {
    for (std::size_t i = 0; i < in.size(); ++i) {
      const double v = in.at(i, channel_);
      // Both limits belong to the range: a reading equal to MIN or MAX stays.
      if (!std::isnan(v) && (v < lo_ || v > hi_)) LeaveOut(in, i, channel_, layout_, log, reason_);
    }
    HandOn(in, out);
  }

 private:
  // Held by reference, so the layout must outlive the step.
  const Layout& layout_;
  std::size_t channel_;
  double lo_, hi_;
  std::string reason_;
};

}  // namespace

StepResult MakeRange(const std::string& argument, const Layout& layout) {
  // Splits from the right, so the last two colons bound the numbers and the coil's name may itself
  // contain colons.
  const std::size_t second = argument.rfind(':');
  // With the only colon at position 0, second - 1 would wrap round and search the whole string
  // again.
  const std::size_t first = second == std::string::npos || second == 0 ? std::string::npos : argument.rfind(':', second - 1);
  if (first == std::string::npos || first == 0) return Error{"\"" + argument + "\" is not COIL:MIN:MAX"};
  const std::string coil = argument.substr(0, first);
  const auto lo = ArgumentNumber(std::string_view(argument).substr(first + 1, second - first - 1));
  const auto hi = ArgumentNumber(std::string_view(argument).substr(second + 1));
  if (!lo || !hi) return Error{"\"" + argument + "\": MIN and MAX must be numbers"};
  // Equal limits are allowed and keep just that one value.
  if (*lo > *hi) return Error{argument + ": MIN is above MAX"};
  const std::size_t channel = layout.FindChannel(coil);
  if (channel == kNone) return Error{"the survey has no column " + coil};
  return std::unique_ptr<Step>(new RangeStep(layout, channel, *lo, *hi));
}

}  // namespace qxem::clean
