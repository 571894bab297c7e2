// A transmitter-receiver coil pair: orientation, spacing, frequency and the
// height of both coils above the ground, and its name in the survey files'
// convention ("HCP10f6400h0").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qxem/expected.h"

namespace qxem {

enum class Orientation {
  kHCP,  // both dipoles vertical (horizontal coplanar loops)
  kVCP,  // both dipoles horizontal, perpendicular to the line
  kPRP,  // transmitter dipole vertical, receiver dipole horizontal along the line
};

struct Coil {
  Orientation orientation = Orientation::kHCP;
  double spacing = 1.0;        // m, > 0
  double frequency = 30000.0;  // Hz, > 0
  double height = 0.0;         // m, >= 0

  friend bool operator==(const Coil&, const Coil&) = default;
};

// The ranges the forward model is computed right in: the accurate
// transform is checked against an independent quadrature over them
// (qxem/accurate_test.cpp). A coil outside them is refused, not computed.
inline constexpr double kMinSpacing = 0.1;        // m
inline constexpr double kMaxSpacing = 100.0;      // m
inline constexpr double kMinFrequency = 10.0;     // Hz
inline constexpr double kMaxFrequency = 100000.0; // Hz
inline constexpr double kMaxHeight = 10.0;        // m; the least is 0

// The ranges as the help texts give them:
// "spacing 0.1 to 100 m, frequency 10 to 100000 Hz, height 0 to 10 m".
std::string CoilRangesText();

// nullopt when valid; otherwise which value is wrong and why.
std::optional<Error> ValidateCoil(const Coil& coil);

// "HCP", "VCP" or "PRP".
std::string_view OrientationName(Orientation orientation);

// The full name, numbers in their shortest round-trip form:
// "HCP10f6400h0", "VCP0.71f30000h1".
std::string CoilName(const Coil& coil);

// Parses <HCP|VCP|PRP><spacing>[f<frequency>][h<height>], orientation in any
// case; a missing height is 0 m. A name without its frequency takes
// `frequency` (Hz) and is refused without one, naming both ways to fix it:
// no frequency is taken for granted. The error says what part of the name
// is wrong.
Expected<Coil> ParseCoil(std::string_view name, std::optional<double> frequency = std::nullopt);

// The refusal of a name without its frequency: one line naming the coil and
// both fixes, how the caller lets its user give a frequency (give) or the
// name in full ("HCP10f6400h0", the QX-71's frequency for one of its
// spacings, else "f<HZ>").
std::string MissingFrequencyText(std::string_view name, const Coil& coil, std::string_view give);

// As ParseCoil, and which parts the name gave: a reader of survey files
// must not take the default frequency for a reading's.
struct CoilNameParts {
  Coil coil;
  bool has_frequency = false;
  bool has_height = false;
};
Expected<CoilNameParts> ParseCoilParts(std::string_view name);

// A comma-separated list of names, as ParseCoil reads each.
Expected<std::vector<Coil>> ParseCoilList(std::string_view list, std::optional<double> frequency = std::nullopt);

// The QX-71's six pairs: HCP and VCP at 10 m/6400 Hz, 20 m/1600 Hz and
// 40 m/400 Hz, at zero height.
std::vector<Coil> Qx71Coils();

}  // namespace qxem
