// --temperature T|COLUMN: ECa (and its standard deviation) brought to its
// value at 25 degrees C, from one soil temperature for the survey or each
// station's own.
#include <cmath>

#include "qxem/clean/steps.h"
#include "qxem/number_text.h"
#include "qxem/survey/number_cell.h"

namespace qxem::clean {

namespace {

// The soil-science correction of conductivity to 25 degrees C:
// ECa25 = ECa * (0.4470 + 1.4034 exp(-T / 26.815)).
double FactorTo25(double celsius) { return 0.4470 + 1.4034 * std::exp(-celsius / 26.815); }

// Soil temperatures outside this are taken for a mistake (Fahrenheit, kelvin).
constexpr double kColdest = -20.0, kWarmest = 60.0;

// Returns an empty string for a temperature within the bounds, ends included, and otherwise the
// message to show. NaN fails both comparisons and is refused.
std::string Plausible(double t) {
  if (t >= kColdest && t <= kWarmest) return {};
  return ShortestText(t) + " degrees C is not a soil temperature (" + ShortestText(kColdest) + " to " +
         ShortestText(kWarmest) + ")";
}

// Scales a station's ECa channels by one factor, from celsius_ if it is set and otherwise from the
// station's cell in column_. MakeTemperature passes kNone as the column in the first case, so
// column_ may be used only in the second. The layout is held by reference and must outlive the
// step.
class TemperatureStep : public Step {
 public:
  TemperatureStep(const Layout& layout, std::optional<double> celsius, std::size_t column)
      : layout_(layout), celsius_(celsius), column_(column) {
    for (std::size_t c = 0; c < layout.channels.size(); ++c) {
      if (layout.channels[c].is_eca) channels_.push_back(c);
    }
    if (celsius_) reason_ = "to 25 degrees C from " + ShortestText(*celsius_);
  }

  bool Independent() const override { return true; }

  void Push(Stations& in, Stations& out, Log& log) override {
    for (std::size_t i = 0; i < in.size(); ++i) {
      double t = 0.0;
      std::string own_reason;
      // own_reason is declared outside the branch because this pointer may refer to it until the
      // station's last reading is logged.
      const std::string* reason = &reason_;
      if (celsius_) {
        t = *celsius_;
      } else {
        const std::string& cell = in.cells[i * in.columns + column_];
        // The survey's own number form: "11,2" in a file of the decimal comma.
        const survey::ParsedNumber n = survey::ParseNumberCell(cell, layout_.decimal_comma);
        const std::optional<double> v =
            n.fault == survey::NumberFault::kNone ? std::optional<double>(n.value) : std::nullopt;
        // A blank cell is no fault: the station stays but loses its ECa readings, and those
        // already NaN are passed over so that they are not logged as removed. Other unreadable
        // text is thrown as a fault with the station's file line.
        if (!v && cell.find_first_not_of(" \t") == std::string::npos) {
          for (std::size_t c : channels_) {
            if (!std::isnan(in.at(i, c))) LeaveOut(in, i, c, layout_, log, "no temperature");
          }
          continue;
        }
        if (!v) throw StationFault{in.file_line[i], layout_.names[column_] + ": \"" + cell + "\" is not a number"};
        if (auto bad = Plausible(*v); !bad.empty()) throw StationFault{in.file_line[i], layout_.names[column_] + ": " + bad};
        t = *v;
        if (log.wants_rows()) own_reason = "to 25 degrees C from " + ShortestText(t);
        reason = &own_reason;
      }
      const double f = FactorTo25(t);
      for (std::size_t c : channels_) {
        const double before = in.at(i, c);
        if (std::isnan(before)) continue;
        const double after = before * f;
        // A reading of 0 stays 0 and leaves no log row. At 10 degrees C a reading of 20 becomes 20
        // * 1.41354 = 28.27 and is logged.
        if (after == before) continue;
        in.Set(i, c, after);
        log.Reading(in, i, c, before, after, *reason);
      }
    }
    HandOn(in, out);
  }

 private:
  const Layout& layout_;
  std::optional<double> celsius_;
  std::size_t column_;
  std::vector<std::size_t> channels_;
  std::string reason_;
};

}  // namespace

StepResult MakeTemperature(const std::string& argument, const Layout& layout) {
  // The number is tried first, so a column headed 10 cannot be chosen by that name. A single
  // temperature is checked here, before the step is made; a column's values are checked station by
  // station in Push.
  if (const auto t = ArgumentNumber(argument)) {
    if (auto bad = Plausible(*t); !bad.empty()) return Error{bad};
    return std::unique_ptr<Step>(new TemperatureStep(layout, *t, kNone));
  }
  const std::size_t column = layout.FindColumn(argument);
  if (column == kNone) {
    return Error{"\"" + argument + "\" is neither a temperature in degrees C nor a column of the survey"};
  }
  return std::unique_ptr<Step>(new TemperatureStep(layout, std::nullopt, column));
}

}  // namespace qxem::clean
