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
// case; a missing frequency is 30000 Hz and a missing height 0 m. The error
// says what part of the name is wrong.
Expected<Coil> ParseCoil(std::string_view name);

// As ParseCoil, and which parts the name gave: a reader of survey files
// must not take the default frequency for a reading's.
struct CoilNameParts {
  Coil coil;
  bool has_frequency = false;
  bool has_height = false;
};
Expected<CoilNameParts> ParseCoilParts(std::string_view name);

// A comma-separated list of names.
Expected<std::vector<Coil>> ParseCoilList(std::string_view list);

// The QX-71's six pairs: HCP and VCP at 10 m/6400 Hz, 20 m/1600 Hz and
// 40 m/400 Hz, at zero height.
std::vector<Coil> Qx71Coils();

}  // namespace qxem
