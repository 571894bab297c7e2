// A survey inversion's options as the faces give them: the command's words
// ("quad,inph", "0.02,0.1", "cond=1:300,thick=1:15") and the numbers the
// Python module takes instead of some of them, read into SurveyOptions'
// parts and checked once, here. Every fault names the option by the face's
// own name for it (SurveyNames) and says what was given.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "qxem/expected.h"
#include "qxem/invert/station.h"
#include "qxem/invert/survey_inversion.h"

namespace qxem::invert {

// "eca", "quad", "quad,inph" (or "inph,quad").
Expected<FitKind> ParseFitKind(std::string_view text, const SurveyNames& names = {});

// REL,ABS in the survey files' units (ErrorModelFromSurveyUnits): REL 0 to
// kMaxRelativeError, ABS 0 to the largest ECa error in mS/m, not both 0.
Expected<ErrorModel> ParseErrorModel(std::string_view text, const SurveyNames& names = {});

// cond=MIN:MAX,thick=MIN:MAX (mS/m and m), either part optional: the
// engine's defaults for what is not given.
Expected<Bounds> ParseBounds(std::string_view text, const SurveyNames& names = {});
// One part ("cond" in mS/m or "thick" in m) set in bounds from two numbers.
std::optional<Error> SetBound(Bounds& bounds, std::string_view name, double min, double max,
                              const SurveyNames& names = {});

// A comma-separated list of numbers (the smooth model's depths); the fault
// names the option given.
Expected<std::vector<double>> ParseNumberList(std::string_view text, std::string_view option);

// "file" or "spatial".
Expected<Neighbours> ParseNeighbours(std::string_view text, const SurveyNames& names = {});

// "use" (true: the _err columns give the standard deviations) or "ignore".
Expected<bool> ParseErrorColumns(std::string_view text, const SurveyNames& names = {});

// Whether a survey has readings of every kind the fit fits: the fault
// names the column wanted ("<coil>_quad"); fit_text is the fit as given.
std::optional<Error> CheckFittedReadings(FitKind fit, std::string_view fit_text, bool eca, bool quad, bool inph,
                                         const SurveyNames& names = {});

}  // namespace qxem::invert
