// The extension module behind the qxem package: coil pairs, the forward
// engine over arrays of models, the derivatives the sensitivity picture
// needs, and the inversion of stations.
//
// Inputs arrive in the units of the files (mS/m or ohm-m, m) and are turned
// into the engine's units with the conversions the command uses, so that
// the same file gives the same doubles here and there.
#include <pybind11/numpy.h>
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qxem/coil.h"
#include "qxem/earth.h"
#include "qxem/forward.h"
#include "qxem/invert/blocky.h"
#include "qxem/invert/lateral.h"
#include "qxem/invert/poor_fit.h"
#include "qxem/invert/problem.h"
#include "qxem/invert/smooth.h"
#include "qxem/invert/station.h"
#include "qxem/invert/survey_inversion.h"
#include "qxem/invert/survey_options_text.h"
#include "qxem/response.h"
#include "qxem/survey/coil_columns.h"
#include "qxem/units.h"
#include "python/posterior_bindings.h"
#include "python/spatial_bindings.h"
#include "python/survey_bindings.h"

namespace py = pybind11;

void BindClean(py::module_& m);
void BindCalibrate(py::module_& m);
void BindTimeLapse(py::module_& m);

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Models converted and computed at a time per thread: the GIL is taken back
// between chunks, so that an interrupt is seen within a fraction of a second
// and memory stays bounded, while each chunk keeps every thread busy.
constexpr std::size_t kChunkModelsPerThread = 4096;

std::string Text(double x) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

// What completes a coil's name as the survey reader completes a column's:
// a frequency, or the QX-71's for its spacing; never a default.
qxem::survey::CoilRules NameRules(std::optional<double> frequency, const std::optional<std::string>& instrument) {
  // None is no instrument; an empty name is a name, and not the QX-71's.
  if (instrument && instrument->empty()) throw py::value_error("instrument: \"\" is not qx71");
  return CoilRulesOfOptions(frequency, std::nullopt, instrument.value_or(""));
}

qxem::Coil CoilFromName(const std::string& name, std::optional<double> frequency,
                        const std::optional<std::string>& instrument) {
  auto coil = qxem::survey::ParseCoilName(name, NameRules(frequency, instrument));
  if (!coil) throw py::value_error(coil.error().message);
  return *coil;
}

qxem::Coil CoilFromFullName(const std::string& name) { return CoilFromName(name, std::nullopt, std::nullopt); }

qxem::Orientation OrientationFromName(const std::string& name) {
  for (auto o : {qxem::Orientation::kHCP, qxem::Orientation::kVCP, qxem::Orientation::kPRP}) {
    if (qxem::OrientationName(o) == name) return o;
  }
  throw py::value_error("orientation: \"" + name + "\" is not HCP, VCP or PRP");
}

// Without a frequency, the coil is named as a survey's column would be
// ("VCP10", "VCP10h1") and completed by the same rules.
qxem::Coil MakeCoil(const std::string& orientation, double spacing, std::optional<double> frequency, double height,
                    const std::optional<std::string>& instrument) {
  const qxem::Orientation o = OrientationFromName(orientation);
  if (!frequency) {
    std::string name = orientation + Text(spacing);
    if (height != 0.0) name += "h" + Text(height);
    return CoilFromName(name, std::nullopt, instrument);
  }
  if (instrument) throw py::value_error("give a frequency or an instrument for the coils' names, not both");
  qxem::Coil coil{o, spacing, *frequency, height};
  if (auto e = qxem::ValidateCoil(coil)) throw py::value_error(e->message);
  return coil;
}

qxem::Forward MakeForward(const std::vector<qxem::Coil>& coils, const std::string& transform) {
  if (coils.empty()) throw py::value_error("coils: no coil pair given");
  auto t = qxem::ParseTransform(transform);
  if (!t) throw py::value_error("transform: " + t.error().message);
  auto forward = qxem::Forward::Create(coils, *t);
  if (!forward) throw py::value_error(forward.error().message);
  return std::move(*forward);
}

// The threads a run uses: 0 means all this process may use.
unsigned Threads(unsigned threads) {
  return threads == 0 ? static_cast<unsigned>(tbb::this_task_arena::max_concurrency()) : threads;
}

void CheckInterrupt() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// One model's engine input from a row of the files' values: conductivity
// in mS/m with the depths of the layer bottoms, or resistivity with the
// thicknesses. The first fault is told as the command tells it.
std::optional<std::string> ConvertModel(const double* values, const double* bottoms,
                                        std::size_t layers, bool resistivity, bool no_zero,
                                        double* conductivity, double* thickness) {
  const std::string value_name = resistivity ? "res" : "layer";
  const std::string bottom_name = resistivity ? "thick" : "depth";
  auto quoted = [](double x) { return "\"" + Text(x) + "\""; };
  for (std::size_t k = 0; k < layers; ++k) {
    const double v = values[k];
    const std::string column = value_name + std::to_string(k + 1) + ": ";
    if (std::isnan(v)) return column + "empty cell";
    if (!std::isfinite(v)) return column + quoted(v) + " is not a finite number";
    double sigma = 0.0;
    if (resistivity) {
      if (v < 0.0) return column + quoted(v) + " is a negative resistivity";
      if (v == 0.0) return column + quoted(v) + " is a zero resistivity (an infinite conductivity)";
      sigma = qxem::SiemensFromOhmMetres(v);
      if (!std::isfinite(sigma)) return column + quoted(v) + " is too small a resistivity";
    } else {
      if (v < 0.0) return column + quoted(v) + " is a negative conductivity";
      sigma = qxem::SiemensFromMilli(v);
    }
    if (no_zero && sigma == 0.0) {
      return column + quoted(v) + " is a zero conductivity, which the seed transform cannot take";
    }
    conductivity[k] = sigma;
  }
  double previous = 0.0;
  for (std::size_t k = 0; k + 1 < layers; ++k) {
    const double b = bottoms[k];
    const std::string column = bottom_name + std::to_string(k + 1) + ": ";
    if (std::isnan(b)) return column + "empty cell";
    if (!std::isfinite(b)) return column + quoted(b) + " is not a finite number";
    if (resistivity) {
      if (b <= 0.0) return column + quoted(b) + " is not a positive thickness";
      thickness[k] = b;
      continue;
    }
    if (b <= 0.0) return column + quoted(b) + " is not a positive depth";
    if (k > 0 && b <= previous) {
      return column + quoted(b) + " is not below " + bottom_name + std::to_string(k);
    }
    thickness[k] = b;
    previous = b;
  }
  if (!resistivity && layers > 1) {
    qxem::ThicknessesFromDepths(std::span<const double>(thickness, layers - 1),
                                std::span<double>(thickness, layers - 1));
  }
  return std::nullopt;
}

std::size_t Rows(const Array& a, const char* name) {
  if (a.ndim() != 2) throw py::value_error(std::string(name) + ": expected a 2-D array");
  return static_cast<std::size_t>(a.shape(0));
}

// The readings of a coil set over many models of one layer count: ECa
// (mS/m), in-phase and quadrature (ppt), models x coils each, and the
// engine's reason for each model it could not compute.
py::tuple ForwardArrays(const Array& values, const Array& bottoms,
                        const std::vector<qxem::Coil>& coils, const std::string& transform,
                        unsigned threads, bool resistivity) {
  const std::size_t models = Rows(values, "conductivity");
  const std::size_t layers = static_cast<std::size_t>(values.shape(1));
  if (layers < 1 || layers > qxem::kMaxLayers) {
    throw py::value_error("conductivity: " + std::to_string(layers) +
                          " layers, expected 1 to " + std::to_string(qxem::kMaxLayers));
  }
  if (Rows(bottoms, "depth") != models || static_cast<std::size_t>(bottoms.shape(1)) != layers - 1) {
    throw py::value_error("depth: expected " + std::to_string(models) + " x " +
                          std::to_string(layers - 1) + " values");
  }
  const qxem::Forward forward = MakeForward(coils, transform);
  const bool no_zero = forward.transform() == qxem::Transform::kSeed;
  const std::size_t n = coils.size();
  Array eca({models, n}), inph({models, n}), quad({models, n});
  std::vector<std::optional<qxem::Error>> errors(models);

  const double* v = values.data();
  const double* b = bottoms.data();
  double* eca_out = eca.mutable_data();
  double* inph_out = inph.mutable_data();
  double* quad_out = quad.mutable_data();
  const std::size_t chunk = std::min(models, kChunkModelsPerThread * Threads(threads));
  std::vector<double> conductivity(chunk * layers), thickness(chunk * (layers - 1));
  std::vector<qxem::Response> out(chunk * n);
  std::vector<std::optional<std::string>> faults;
  for (std::size_t first = 0; first < models; first += chunk) {
    const std::size_t count = std::min(chunk, models - first);
    {
      py::gil_scoped_release release;
      faults.assign(count, std::nullopt);
      for (std::size_t m = 0; m < count; ++m) {
        const std::size_t row = first + m;
        double* c = conductivity.data() + m * layers;
        double* t = thickness.data() + m * (layers - 1);
        faults[m] = ConvertModel(v + row * layers, b + row * (layers - 1), layers, resistivity,
                                 no_zero, c, t);
        if (faults[m]) {
          // A stand-in the engine accepts; the row's readings are not kept.
          std::fill(c, c + layers, 0.01);
          std::fill(t, t + layers - 1, 1.0);
        }
      }
      qxem::RunBatch(forward, layers, std::span(conductivity).first(count * layers),
                     std::span(thickness).first(count * (layers - 1)),
                     std::span(out).first(count * n), std::span(errors).subspan(first, count),
                     threads);
      for (std::size_t m = 0; m < count; ++m) {
        if (faults[m]) errors[first + m] = qxem::Error{*faults[m]};
      }
      for (std::size_t i = 0; i < count * n; ++i) {
        const std::size_t at = first * n + i;
        const bool failed = errors[first + i / n].has_value();
        eca_out[at] = failed ? NAN : qxem::MilliFromSiemens(out[i].eca);
        inph_out[at] = failed ? NAN : out[i].inphase;
        quad_out[at] = failed ? NAN : out[i].quadrature;
      }
    }
    CheckInterrupt();
  }
  py::dict failures;
  for (std::size_t m = 0; m < models; ++m) {
    if (errors[m]) failures[py::int_(m)] = errors[m]->message;
  }
  return py::make_tuple(eca, inph, quad, failures);
}

// The readings over one earth and their derivatives with respect to the
// natural log of each layer's conductivity and thickness: ECa (mS/m) per
// coil, and coils x layers, coils x (layers - 1) arrays of the ECa's
// derivatives (mS/m), the in-phase's and the quadrature's (ppt).
py::dict Derivatives(const Array& values, const Array& bottoms,
                     const std::vector<qxem::Coil>& coils, const std::string& transform,
                     bool resistivity) {
  if (values.ndim() != 1 || bottoms.ndim() != 1) {
    throw py::value_error("one model: expected 1-D arrays");
  }
  const std::size_t layers = static_cast<std::size_t>(values.shape(0));
  if (layers < 1 || layers > qxem::kMaxLayers ||
      static_cast<std::size_t>(bottoms.shape(0)) + 1 != layers) {
    throw py::value_error("one model: expected 1 to 64 layers and one depth fewer");
  }
  const qxem::Forward forward = MakeForward(coils, transform);
  const std::size_t n = coils.size();
  std::vector<double> conductivity(layers), thickness(layers - 1);
  if (auto fault = ConvertModel(values.data(), bottoms.data(), layers, resistivity,
                                forward.transform() == qxem::Transform::kSeed,
                                conductivity.data(), thickness.data())) {
    throw py::value_error(*fault);
  }
  std::vector<qxem::Response> out(n);
  std::vector<std::complex<double>> d_cond(n * layers), d_thick(n * (layers - 1));
  std::optional<qxem::Error> error;
  {
    py::gil_scoped_release release;
    qxem::Workspace ws;
    error = forward.RunWithDerivatives(qxem::EarthView{conductivity, thickness}, out, d_cond,
                                       d_thick, ws);
  }
  if (error) throw py::value_error(error->message);

  Array eca(n), dc_eca({n, layers}), dc_inph({n, layers}), dc_quad({n, layers});
  Array dt_eca({n, layers - 1}), dt_inph({n, layers - 1}), dt_quad({n, layers - 1});
  for (std::size_t c = 0; c < n; ++c) {
    eca.mutable_data()[c] = qxem::MilliFromSiemens(out[c].eca);
    // Hs/Hp in ppt is 1000 Hs/Hp.
    auto fill = [&](const std::vector<std::complex<double>>& d, std::size_t count, Array& e,
                    Array& i, Array& q) {
      for (std::size_t k = 0; k < count; ++k) {
        const std::complex<double> x = d[c * count + k];
        e.mutable_data()[c * count + k] =
            qxem::MilliFromSiemens(qxem::EcaFromHsHp(x, coils[c].frequency, coils[c].spacing));
        i.mutable_data()[c * count + k] = 1000.0 * x.real();
        q.mutable_data()[c * count + k] = 1000.0 * x.imag();
      }
    };
    fill(d_cond, layers, dc_eca, dc_inph, dc_quad);
    fill(d_thick, layers - 1, dt_eca, dt_inph, dt_quad);
  }
  py::dict result;
  result["eca"] = eca;
  result["d_cond_eca"] = dc_eca;
  result["d_cond_inph"] = dc_inph;
  result["d_cond_quad"] = dc_quad;
  result["d_thick_eca"] = dt_eca;
  result["d_thick_inph"] = dt_inph;
  result["d_thick_quad"] = dt_quad;
  return result;
}


namespace inv = qxem::invert;

// Stations inverted per thread between looks at the interrupt flag: a
// station takes milliseconds, so a chunk ends within a fraction of a second.
constexpr std::size_t kChunkStationsPerThread = 16;
// Sampled ones take tens of milliseconds.
constexpr std::size_t kChunkSampledPerThread = 4;

// qxem.invert's options from Python values: text in the command's grammar
// or Python numbers, lists and dicts, read and checked by the library, its
// faults naming the options by their keywords.
struct InvertSettings {
  inv::SurveyOptions survey;
  std::string transform = "accurate";
  bool use_error_columns = true;
};

[[noreturn]] void Refuse(const qxem::Error& e) { throw py::value_error(e.message); }

template <typename T>
T Take(qxem::Expected<T> parsed) {
  if (!parsed) Refuse(parsed.error());
  return std::move(*parsed);
}

bool Given(const py::dict& o, const char* key) { return o.contains(key) && !o[key].is_none(); }

// A whole number of 0 or more from an int or an integral float; bools are
// not counts.
std::uint64_t WholeNumber(const py::handle& v, const char* key) {
  const std::string refused = std::string(key) + ": " + py::repr(v).cast<std::string>() +
                              " is not a whole number from 0 to 2**64 - 1";
  if (py::isinstance<py::bool_>(v)) throw py::value_error(refused);
  if (py::isinstance<py::int_>(v)) {
    const py::int_ i = py::reinterpret_borrow<py::int_>(v);
    if (i < py::int_(0) || i > py::int_(std::numeric_limits<std::uint64_t>::max())) throw py::value_error(refused);
    return i.cast<std::uint64_t>();
  }
  if (py::isinstance<py::float_>(v)) {
    const double d = v.cast<double>();
    if (!(d >= 0.0 && d < 0x1p64 && std::floor(d) == d)) throw py::value_error(refused);
    return static_cast<std::uint64_t>(d);
  }
  throw py::value_error(refused);
}

std::optional<std::uint64_t> Count(const py::dict& o, const char* key) {
  if (!Given(o, key)) return std::nullopt;
  return WholeNumber(o[key], key);
}

std::optional<double> Number(const py::dict& o, const char* key) {
  if (!Given(o, key)) return std::nullopt;
  return o[key].cast<double>();
}

// A list of numbers, or of words, given as a list or tuple: the command's
// comma-separated text.
std::string ListText(const py::handle& v) {
  if (!py::isinstance<py::list>(v) && !py::isinstance<py::tuple>(v)) return py::str(v).cast<std::string>();
  std::string text;
  for (const py::handle item : v) {
    if (!text.empty()) text += ",";
    const bool number = py::isinstance<py::float_>(item) || (py::isinstance<py::int_>(item) && !py::isinstance<py::bool_>(item));
    text += number ? Text(item.cast<double>()) : py::str(item).cast<std::string>();
  }
  return text;
}

// The keys are qxem.invert's keywords; what the survey holds (positions,
// station_heights, line_column, times, station_keys) where a face knows it.
InvertSettings SettingsFromDict(const py::dict& o) {
  const inv::SurveyNames names;
  InvertSettings s;
  inv::SurveyOptions& v = s.survey;
  v.kind = Given(o, "smooth") && o["smooth"].cast<bool>() ? inv::ModelKind::kSmooth : inv::ModelKind::kBlocky;
  if (auto layers = Count(o, "layers")) v.layers = static_cast<std::size_t>(*layers);
  if (Given(o, "depths")) {
    const py::handle depths = o["depths"];
    v.depths = py::isinstance<py::str>(depths) ? Take(inv::ParseNumberList(depths.cast<std::string>(), names.depths))
                                               : depths.cast<std::vector<double>>();
  }
  v.alpha = Number(o, "alpha");
  v.lateral = Number(o, "lateral");
  if (o.contains("fit")) {
    // Blanks between the kinds are Python's leniency: "quad, inph".
    std::string fit = ListText(o["fit"]);
    fit.erase(std::remove(fit.begin(), fit.end(), ' '), fit.end());
    v.fit = Take(inv::ParseFitKind(fit, names));
  }
  if (o.contains("error")) v.errors = Take(inv::ParseErrorModel(ListText(o["error"]), names));
  if (Given(o, "bounds")) {
    const py::handle bounds = o["bounds"];
    if (py::isinstance<py::str>(bounds)) {
      v.bounds = Take(inv::ParseBounds(bounds.cast<std::string>(), names));
    } else {
      if (!py::isinstance<py::dict>(bounds)) {
        throw py::value_error(names.bounds + ": expected \"cond=MIN:MAX,thick=MIN:MAX\" or a dict of (MIN, MAX)");
      }
      for (const auto& [name, span] : py::reinterpret_borrow<py::dict>(bounds)) {
        const std::string key = py::str(name).cast<std::string>();
        std::vector<double> pair;
        try {
          pair = span.cast<std::vector<double>>();
        } catch (const py::cast_error&) {
          // Not numbers: refused below as not a pair.
        }
        if (pair.size() != 2) throw py::value_error(names.bounds + ": " + key + ": expected (MIN, MAX)");
        if (auto e = inv::SetBound(v.bounds, key, pair[0], pair[1], names)) Refuse(*e);
      }
    }
  }
  if (auto starts = Count(o, "starts")) v.starts = static_cast<std::size_t>(*starts);
  if (Given(o, "transform")) s.transform = o["transform"].cast<std::string>();
  if (auto threads = Count(o, "threads")) {
    if (*threads == 0 || *threads > std::numeric_limits<unsigned>::max()) {
      throw py::value_error("threads: " + std::to_string(*threads) + " is not a positive count");
    }
    v.threads = static_cast<unsigned>(*threads);
  }
  if (auto posterior = Count(o, "posterior")) {
    if (*posterior == 0) Refuse(*inv::CheckPosteriorDraws(0, names));
    v.posterior = static_cast<std::size_t>(std::min<std::uint64_t>(*posterior, std::numeric_limits<std::size_t>::max()));
  }
  v.seed = Count(o, "seed");
  if (o.contains("error_columns")) {
    s.use_error_columns = Take(inv::ParseErrorColumns(py::str(o["error_columns"]).cast<std::string>(), names));
  }
  if (Given(o, "neighbours")) v.neighbours = Take(inv::ParseNeighbours(py::str(o["neighbours"]).cast<std::string>(), names));
  v.max_edge = Number(o, "max_edge");
  v.time_lapse = Given(o, "time_lapse") && o["time_lapse"].cast<bool>();
  if (auto gamma = Number(o, "gamma")) {
    v.gamma = *gamma;
    v.gamma_given = true;
  }
  for (auto [flag, key] : {std::pair{&v.positions, "positions"}, {&v.station_heights, "station_heights"},
                           {&v.lines, "line_column"}, {&v.times, "times"}, {&v.station_keys, "station_keys"}}) {
    *flag = Given(o, key) && o[key].cast<bool>();
  }
  if (auto e = inv::ValidateSurveyOptions(v, names)) Refuse(*e);
  return s;
}

// qxem.invert's options checked, before a survey's readings are taken: with
// survey (what it holds, as SettingsFromDict's keys), against it too. What
// the Python face needs of them, in its own words.
py::dict CheckInvertOptions(const py::dict& options, const std::optional<py::dict>& survey) {
  py::dict all(options);
  if (survey) {
    for (const auto& [key, value] : *survey) all[key] = value;
  }
  const InvertSettings s = SettingsFromDict(all);
  const inv::SurveyOptions& v = s.survey;
  if (survey) {
    if (auto e = inv::ValidateSurveyColumns(v, {})) Refuse(*e);
  }
  py::dict facts;
  facts["smooth"] = v.kind == inv::ModelKind::kSmooth;
  facts["layers"] = v.layers;
  facts["depths"] = v.depths;
  facts["lateral"] = py::none();
  if (v.lateral) facts["lateral"] = *v.lateral;
  facts["fit"] = v.fit == inv::FitKind::kEca ? "eca" : v.fit == inv::FitKind::kQuad ? "quad" : "quad,inph";
  facts["use_error_columns"] = s.use_error_columns;
  facts["posterior"] = v.posterior;
  facts["neighbours"] = py::none();
  if (v.neighbours) facts["neighbours"] = *v.neighbours == inv::Neighbours::kSpatial ? "spatial" : "file";
  return facts;
}

// Whether a survey with readings of these kinds ("eca", "quad", "inph") has
// what the fit fits.
void CheckFittedReadings(const std::string& fit, const std::vector<std::string>& kinds) {
  const inv::SurveyNames names;
  const inv::FitKind kind = Take(inv::ParseFitKind(fit, names));
  auto has = [&](const char* k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };
  if (auto e = inv::CheckFittedReadings(kind, fit, has("eca"), has("quad"), has("inph"), names)) Refuse(*e);
}

// The readings of station i from stations x coils arrays (NaN: none).
inv::Station StationAt(const std::vector<const double*>& r, std::size_t i, std::size_t coils) {
  inv::Station st;
  auto take = [&](const double* a, std::vector<double>& to, bool eca) {
    to.resize(coils);
    for (std::size_t c = 0; c < coils; ++c) {
      const double v = a[i * coils + c];
      to[c] = eca && !std::isnan(v) ? qxem::SiemensFromMilli(v) : v;
    }
  };
  take(r[0], st.eca, true);
  take(r[1], st.eca_err, true);
  take(r[2], st.quad, false);
  take(r[3], st.quad_err, false);
  take(r[4], st.inph, false);
  take(r[5], st.inph_err, false);
  return st;
}

// Results as arrays in the files' units, stations x layers and so on.
struct ResultArrays {
  std::size_t layers = 0;
  bool blocky = true;
  std::vector<double> layer, depth, layer_lo, layer_hi, depth_lo, depth_hi;
  std::vector<double> layer_min, layer_max, depth_min, depth_max;
  std::vector<double> chi2, rms_pct, doi;
  std::vector<std::string> error;

  ResultArrays(std::size_t stations, std::size_t n, bool b) : layers(n), blocky(b) {
    for (auto* v : {&layer, &layer_lo, &layer_hi, &layer_min, &layer_max}) {
      v->assign(stations * n, NAN);
    }
    for (auto* v : {&depth, &depth_lo, &depth_hi, &depth_min, &depth_max}) {
      v->assign(stations * (n - 1), NAN);
    }
    for (auto* v : {&chi2, &rms_pct, &doi}) v->assign(stations, NAN);
    error.assign(stations, std::string());
  }

  void Store(std::size_t i, const inv::StationResult& r) {
    if (r.error) {
      error[i] = r.error->message;
      return;
    }
    const std::size_t n = layers;
    double bottom = 0.0;
    for (std::size_t k = 0; k < n && k < r.model.conductivity.size(); ++k) {
      layer[i * n + k] = qxem::MilliFromSiemens(r.model.conductivity[k]);
      if (k + 1 < n && k < r.model.thickness.size()) {
        bottom += r.model.thickness[k];
        depth[i * (n - 1) + k] = bottom;
      }
    }
    auto ranges = [&](const std::vector<inv::Range>& from, std::vector<double>& lo,
                      std::vector<double>& hi, std::size_t count, bool conductivity) {
      for (std::size_t k = 0; k < count && k < from.size(); ++k) {
        lo[i * count + k] = conductivity ? qxem::MilliFromSiemens(from[k].lo) : from[k].lo;
        hi[i * count + k] = conductivity ? qxem::MilliFromSiemens(from[k].hi) : from[k].hi;
      }
    };
    ranges(r.cond_sigma, layer_lo, layer_hi, n, true);
    ranges(r.depth_sigma, depth_lo, depth_hi, n - 1, false);
    ranges(r.cond_equiv, layer_min, layer_max, n, true);
    ranges(r.depth_equiv, depth_min, depth_max, n - 1, false);
    chi2[i] = r.chi2;
    rms_pct[i] = r.rms_pct;
    doi[i] = r.doi;
  }

  py::dict ToDict(std::size_t stations) const {
    auto array = [&](const std::vector<double>& v, std::size_t cols) {
      Array a({stations, cols});
      std::copy(v.begin(), v.end(), a.mutable_data());
      return a;
    };
    auto column = [&](const std::vector<double>& v) {
      Array a(stations);
      std::copy(v.begin(), v.end(), a.mutable_data());
      return a;
    };
    py::dict d;
    d["layer"] = array(layer, layers);
    d["depth"] = array(depth, layers - 1);
    d["layer_lo"] = array(layer_lo, layers);
    d["layer_hi"] = array(layer_hi, layers);
    d["depth_lo"] = array(depth_lo, layers - 1);
    d["depth_hi"] = array(depth_hi, layers - 1);
    if (blocky) {
      d["layer_min"] = array(layer_min, layers);
      d["layer_max"] = array(layer_max, layers);
      d["depth_min"] = array(depth_min, layers - 1);
      d["depth_max"] = array(depth_max, layers - 1);
    }
    d["chi2"] = column(chi2);
    d["rms_pct"] = column(rms_pct);
    d["doi"] = column(doi);
    d["error"] = error;
    return d;
  }
};

using LineNumbers = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// The inversion of the stations of qxem.invert's options: a field's tile
// when tile is set, else each station alone or along the file's profiles.
// The survey's own columns were checked by CheckInvertOptions; a date of a
// time-lapse survey is solved as a field's tile.
inv::SurveyInversion MakeInversion(const qxem::Forward& forward, const InvertSettings& s, bool tile) {
  inv::SurveyOptions o = s.survey;
  o.neighbours.reset();
  if (o.lateral) o.neighbours = tile ? inv::Neighbours::kSpatial : inv::Neighbours::kFile;
  o.max_edge.reset();
  o.positions = tile;
  o.station_heights = false;
  o.time_lapse = false;
  o.gamma_given = false;
  o.reference_first = false;
  o.threads = Threads(o.threads);
  py::gil_scoped_release release;
  auto created = inv::SurveyInversion::Create(forward, o);
  if (!created) {
    py::gil_scoped_acquire acquire;
    throw py::value_error(created.error().message);
  }
  return std::move(*created);
}

// One tile of a field (qxem.plan_field): its stations' joint fit over the
// ties options["edges"] = (a, b, weight) by their positions, the results
// of the stations at positions options["keep"], in that order.
py::dict InvertTile(const std::vector<const double*>& data, std::size_t stations, const py::dict& options,
                    const qxem::Forward& forward) {
  const InvertSettings s = SettingsFromDict(options);
  const std::size_t coils = forward.coils().size();
  const auto edges = options["edges"].cast<py::tuple>();
  const auto a = edges[0].cast<LineNumbers>(), b = edges[1].cast<LineNumbers>();
  const auto w = edges[2].cast<Array>();
  const auto keep = options["keep"].cast<LineNumbers>();
  if (a.ndim() != 1 || b.ndim() != 1 || w.ndim() != 1 || a.shape(0) != b.shape(0) || a.shape(0) != w.shape(0)) {
    throw py::value_error("edges: expected three arrays of one length");
  }
  std::vector<inv::Edge> ties(static_cast<std::size_t>(a.shape(0)));
  for (std::size_t k = 0; k < ties.size(); ++k) {
    const std::int64_t i = a.data()[k], j = b.data()[k];
    if (i < 0 || j < 0 || static_cast<std::size_t>(std::max(i, j)) >= stations || i == j) {
      throw py::value_error("edges: a tie between stations that are not two of the tile's");
    }
    ties[k] = inv::Edge{static_cast<std::uint32_t>(std::min(i, j)), static_cast<std::uint32_t>(std::max(i, j)),
                        w.data()[k]};
  }
  std::vector<std::uint32_t> kept;
  for (py::ssize_t k = 0; k < keep.shape(0); ++k) {
    const std::int64_t i = keep.data()[k];
    if (i < 0 || static_cast<std::size_t>(i) >= stations) throw py::value_error("keep: not a station of the tile");
    kept.push_back(static_cast<std::uint32_t>(i));
  }
  const inv::SurveyInversion inversion = MakeInversion(forward, s, true);
  ResultArrays out(kept.size(), inversion.layers(), inversion.equivalence());
  {
    py::gil_scoped_release release;
    std::vector<inv::PreparedStation> prepared(stations);
    tbb::task_arena arena(static_cast<int>(Threads(s.survey.threads)));
    tbb::enumerable_thread_specific<qxem::Workspace> workspaces;
    std::vector<inv::StationResult> results;
    arena.execute([&] {
      tbb::parallel_for(std::size_t{0}, stations, [&](std::size_t i) {
        inv::SurveyStation st;
        st.readings = StationAt(data, i, coils);
        st.index = i;
        prepared[i] = inversion.Prepare(std::move(st), workspaces.local());
      });
      results = inversion.SolveTile(prepared, ties, kept);
    });
    for (std::size_t k = 0; k < results.size(); ++k) out.Store(k, results[k]);
  }
  return out.ToDict(kept.size());
}

// The engine's poor-fit line for stations' chi-squared per reading (those
// not fitted left out), with Python's names of the options; None when the
// fit is not poor.
std::optional<std::string> PoorFitWarning(const Array& chi2, const std::vector<bool>& fitted, bool lateral) {
  if (chi2.ndim() != 1 || static_cast<std::size_t>(chi2.shape(0)) != fitted.size()) {
    throw py::value_error("chi2 and fitted: expected one value per station each");
  }
  inv::PoorFit fit;
  const auto values = chi2.unchecked<1>();
  for (std::size_t i = 0; i < fitted.size(); ++i) {
    inv::StationResult result;
    result.chi2 = values(static_cast<py::ssize_t>(i));
    if (!fitted[i]) result.error = qxem::Error{"not fitted"};
    fit.Add(result);
  }
  return fit.Warning(lateral, inv::PoorFitNames{"error=", "lateral="});
}

// Each station of a survey inverted: readings is a dict of stations x
// coils arrays (eca, eca_err in mS/m; quad, quad_err, inph, inph_err in
// ppt; NaN where there is none); options as qxem.invert checks them.
py::dict InvertStations(const std::vector<qxem::Coil>& coils, const py::dict& readings,
                        const py::dict& options) {
  const InvertSettings s = SettingsFromDict(options);
  std::vector<Array> arrays;
  std::vector<const double*> data;
  std::size_t stations = 0;
  for (const char* key : {"eca", "eca_err", "quad", "quad_err", "inph", "inph_err"}) {
    arrays.push_back(readings[key].cast<Array>());
    const Array& a = arrays.back();
    if (a.ndim() != 2 || static_cast<std::size_t>(a.shape(1)) != coils.size()) {
      throw py::value_error(std::string(key) + ": expected stations x coils values");
    }
    stations = static_cast<std::size_t>(a.shape(0));
    data.push_back(a.data());
  }
  const qxem::Forward forward = MakeForward(coils, s.transform);
  const bool lateral = s.survey.lateral.has_value();
  if (lateral && options.contains("edges")) return InvertTile(data, stations, options, forward);
  // A new line (a change of line number) is a new profile.
  std::optional<LineNumbers> lines;
  if (lateral && options.contains("lines") && !options["lines"].is_none()) {
    lines.emplace(options["lines"].cast<LineNumbers>());
    if (lines->ndim() != 1 || static_cast<std::size_t>(lines->shape(0)) != stations) {
      throw py::value_error("lines: expected one line number per station");
    }
  }
  inv::SurveyInversion inversion = MakeInversion(forward, s, false);
  ResultArrays out(stations, inversion.layers(), inversion.equivalence());
  std::optional<PosteriorArrays> posterior;
  if (s.survey.posterior > 0) posterior.emplace(stations, inversion.layers());
  // A station the sampling fails has the sampling's error and no model.
  auto store = [&](inv::SurveyResult&& r) {
    out.Store(r.index, r.result);
    if (posterior && !r.result.error) posterior->Store(r.index, r.posterior);
  };
  const std::size_t chunk =
      (s.survey.posterior > 0 ? kChunkSampledPerThread : kChunkStationsPerThread) * Threads(s.survey.threads);
  std::vector<inv::SurveyStation> batch;
  for (std::size_t first = 0; first < stations; first += chunk) {
    const std::size_t last = std::min(stations, first + chunk);
    {
      py::gil_scoped_release release;
      batch.resize(last - first);
      for (std::size_t i = first; i < last; ++i) {
        inv::SurveyStation& st = batch[i - first];
        st.readings = StationAt(data, i, coils.size());
        st.index = i;
        st.line = lines ? lines->data()[i] : 0;
      }
      for (inv::SurveyResult& r : inversion.Push(batch)) store(std::move(r));
    }
    CheckInterrupt();
  }
  {
    py::gil_scoped_release release;
    inversion.Finish(store);
  }
  py::dict result = out.ToDict(stations);
  if (posterior) posterior->AddTo(result);
  return result;
}

}  // namespace

void BindMaps(py::module_& m);

PYBIND11_MODULE(_qxem, m) {
  BindPosterior(m);
  m.doc() = "The qxem engine: coil pairs, forward modelling and inversion.";
  m.attr("__version__") = QXEM_VERSION;
  BindSurvey(m);
  BindMaps(m);
  BindSpatial(m);

  py::class_<qxem::Coil>(m, "Coil", R"(A transmitter-receiver coil pair.

Coil("HCP10f6400h0") parses a name of the survey-file column convention;
Coil("VCP", 10, 6400, 0) gives orientation (HCP, VCP or PRP), spacing (m),
frequency (Hz) and height of both coils above the ground (m). Without its
frequency, a name ("HCP10") or a pair (Coil("VCP", 10)) takes frequency=HZ
or instrument="qx71" (the QX-71's frequency for its spacing) as the survey
reader does, and is refused without either: no frequency is assumed.)")
      .def(py::init(&CoilFromName), py::arg("name"), py::kw_only(), py::arg("frequency") = py::none(),
           py::arg("instrument") = py::none())
      .def(py::init(&MakeCoil), py::arg("orientation"), py::arg("spacing"), py::arg("frequency") = py::none(),
           py::arg("height") = 0.0, py::kw_only(), py::arg("instrument") = py::none())
      .def_static("parse", &CoilFromName, py::arg("name"), py::kw_only(), py::arg("frequency") = py::none(),
                  py::arg("instrument") = py::none(), "The coil pair a name stands for.")
      .def_property_readonly("orientation",
                             [](const qxem::Coil& c) {
                               return std::string(qxem::OrientationName(c.orientation));
                             })
      .def_property_readonly("spacing", [](const qxem::Coil& c) { return c.spacing; })
      .def_property_readonly("frequency", [](const qxem::Coil& c) { return c.frequency; })
      .def_property_readonly("height", [](const qxem::Coil& c) { return c.height; })
      .def_property_readonly("name", &qxem::CoilName, "The full name, as in a survey's header.")
      .def(py::self == py::self)
      .def("__hash__", [](const qxem::Coil& c) { return py::hash(py::str(qxem::CoilName(c))); })
      .def("__str__", &qxem::CoilName)
      .def("__repr__", [](const qxem::Coil& c) { return "Coil('" + qxem::CoilName(c) + "')"; })
      .def(py::pickle([](const qxem::Coil& c) { return py::make_tuple(qxem::CoilName(c)); },
                      [](const py::tuple& t) { return CoilFromFullName(t[0].cast<std::string>()); }));

  m.def("qx71_coils", &qxem::Qx71Coils, "The QX-71's six coil pairs.");
  m.def("forward_arrays", &ForwardArrays, py::arg("values"), py::arg("bottoms"), py::arg("coils"),
        py::arg("transform"), py::arg("threads"), py::arg("resistivity"));
  m.def("derivatives", &Derivatives, py::arg("values"), py::arg("bottoms"), py::arg("coils"),
        py::arg("transform"), py::arg("resistivity"));
  m.def("invert_stations", &InvertStations, py::arg("coils"), py::arg("readings"),
        py::arg("options"));
  m.def("poor_fit_warning", &PoorFitWarning, py::arg("chi2"), py::arg("fitted"), py::arg("lateral"),
        "The line qxem invert tells of a poor fit, naming Python's options; None when the fit is not poor.");
  m.def("check_invert_options", &CheckInvertOptions, py::arg("options"), py::arg("survey") = py::none(),
        "qxem.invert's options checked as the command checks its own, with what a survey holds when given.");
  m.def("check_fitted_readings", &CheckFittedReadings, py::arg("fit"), py::arg("kinds"),
        "Whether a survey with readings of these kinds has what the fit fits.");
  m.def(
      "default_smooth_depths",
      [](const std::vector<qxem::Coil>& coils) { return inv::DefaultSmoothDepths(coils); },
      py::arg("coils"), "The layer-bottom depths (m) of a smooth model of a coil set's readings.");
  BindClean(m);
  BindCalibrate(m);
  BindTimeLapse(m);
  m.def("format_number", &Text, py::arg("value"),
        "The shortest text that reads back to value, as the command writes it.");
}
