// The units of the survey and model files against the engine's SI units.
// Every face of the toolkit converts with these, so that the command and
// the Python module give the same doubles for the same file.
#pragma once

namespace qxem {

inline double SiemensFromMilli(double ms_per_m) { return ms_per_m / 1000.0; }
inline double MilliFromSiemens(double s_per_m) { return s_per_m * 1000.0; }
// conductivity = 1 / resistivity
inline double SiemensFromOhmMetres(double ohm_m) { return 1.0 / ohm_m; }

}  // namespace qxem
