#include "qxem/invert/blocky.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "qxem/invert/doi.h"
#include "qxem/invert/least_squares.h"
#include "qxem/invert/problem.h"
#include "qxem/invert/ranges.h"
#include "qxem/invert/residuals.h"
#include "qxem/invert/start_table.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

namespace qxem::invert {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

Index Ix(std::size_t i) { return static_cast<Index>(i); }

Eigen::Map<const VectorXd> AsVector(const std::vector<double>& v) {
  return {v.data(), static_cast<Index>(v.size())};
}

std::size_t TableSize(std::size_t parameters) {
  switch (parameters) {
    case 1: return 64;
    case 3: return 2048;
    case 5: return 12288;
    default: return 16384;
  }
}

// The start table's points on the boundary of the box: the first
// kFacePoints inner points moved to each face in turn, and the first
// kNearPoints with every parameter within kNear of a bound (of the unit
// box) moved to it.
constexpr std::size_t kFacePoints = 256;
constexpr std::size_t kNearPoints = 1024;
constexpr double kNear = 0.25;
// For three layers the table also holds the lower-dimensional faces of the
// box (every way of holding two or more parameters on bounds with one to
// three left free), which narrow bounds often hold the best model on:
// points of the Halton sequence in the free parameters, this many for one,
// two and three free. Their readings rarely fit best among the table's, so
// the best few of them are starts of their own beside the others, not
// rivals for the same ones. (Fewer layers find such models without them.)
// So few points cannot show by their own misfit which face holds a
// minimum: beside the ones that fit best, the faces are ranked by the
// misfit that one Gauss-Newton step within each promises from its best
// point (the table keeps the faces' derivatives), and the best points of
// the first few are starts too, whose scouts keep to their faces.
constexpr std::size_t kLowFaceParameters = 5;
constexpr std::size_t kLowFacePoints[] = {8, 16, 32};
constexpr std::size_t kLowFaceStarts = 2;
constexpr std::size_t kPromisedFaceStarts = 2;
constexpr std::size_t kFurtherFaceStarts = 16;
// Starts for three layers when the bounds bind (below): on the bounds
// study's stations the rival basins that 10 starts missed took 15 to 50.
constexpr std::size_t kBoundStarts = 50;

// A scout still this much (total chi-squared) above the best scout after
// its two steps is not carried further: on the recovery study's surveys no
// such scout ever led to the best minimum. When the best minimum found so
// far fits worse than its errors (chi-squared per reading above 1: an
// earth the model or the bounds cannot hold), the misfits of rival minima
// differ in proportion, and so does the margin (for three layers; with
// fewer the bounds study found every best model with the plain margin).
constexpr double kScoutMargin = 20.0;
// Where the bounds bind, rival minima often fit within a fraction of a
// reading's chi-squared of each other, less than the search transform's
// error in what it fits (up to 0.8 of an error bar in ECa), so the search
// can rank them wrongly: the best minimum found in another valley (one
// parameter a factor 1.6 or more away) within this much total chi-squared
// of the best is finished with the accurate transform too, and the better
// of the two kept.
constexpr double kRivalMargin = 1.0;
constexpr double kRivalDistance = 0.5;

std::size_t QuantityOffset(Quantity q) {
  switch (q) {
    case Quantity::kEca: return 0;
    case Quantity::kQuad: return 1;
    case Quantity::kInph: return 2;
  }
  return 0;
}

// Every model a search evaluates, with its total chi-squared: the ones
// within the threshold count among the equivalent models, wherever the
// search met them.
class Recorder {
 public:
  explicit Recorder(Residuals& residuals) : residuals_(residuals) {}

  bool operator()(const VectorXd& p, VectorXd& r, MatrixXd* j) {
    if (!residuals_(p, r, j)) return false;
    seen_.emplace_back(p, r.squaredNorm());
    return true;
  }
  const std::vector<std::pair<VectorXd, double>>& seen() const { return seen_; }

 private:
  Residuals& residuals_;
  std::vector<std::pair<VectorXd, double>> seen_;
};

}  // namespace

BlockyInversion::BlockyInversion(const Forward& forward, const BlockyOptions& options)
    : forward_(&forward), options_(options) {}

Expected<BlockyInversion> BlockyInversion::Create(const Forward& forward,
                                                  const BlockyOptions& options) {
  const Bounds& b = options.bounds;
  if (options.layers < 1 || options.layers > kMaxBlockyLayers) {
    return Error{"the number of layers must be 1 to " + std::to_string(kMaxBlockyLayers)};
  }
  if (auto e = ValidateBounds(b)) return *e;
  if (auto e = ValidateErrorModel(options.errors)) return *e;
  BlockyInversion inv(forward, options);
  if (forward.transform() == Transform::kAccurate) {
    auto search = Forward::Create(
        forward.coils(), options.fit == FitKind::kEca ? Transform::kSearchEca : Transform::kSearch);
    if (!search) return search.error();
    inv.search_ = std::make_shared<const Forward>(std::move(*search));
  }
  if (inv.options_.starts == 0) inv.options_.starts = DefaultStarts(options.layers);
  const Bounds wide;
  inv.narrow_ = b.cond_max / b.cond_min < wide.cond_max / wide.cond_min ||
                b.thick_max / b.thick_min < wide.thick_max / wide.thick_min;
  const std::size_t layers = options.layers, n = 2 * layers - 1;
  VectorXd lo;
  VectorXd hi;
  ParameterBounds(b, layers, lo, hi);
  inv.lo_.assign(lo.begin(), lo.end());
  inv.hi_.assign(hi.begin(), hi.end());

  // The table: points filling the box, then points on its boundary, so
  // that a best model on a bound (narrow bounds make them common), on a
  // face, an edge or a corner, is as near a start as one inside: the first
  // of the inner points with one parameter moved to its nearer bound, more
  // of them with every parameter near a bound moved to it, and the corners.
  const std::size_t inner = TableSize(n);
  std::vector<double>& box = inv.table_params_;
  for (std::size_t t = 0; t < inner; ++t) {
    for (std::size_t k = 0; k < n; ++k) box.push_back(TableCoordinate(t, k, inner, n));
  }
  const auto snap = [](double v) { return v < 0.5 ? 0.0 : 1.0; };
  for (std::size_t t = 0; n > 1 && t < std::min(inner, kFacePoints); ++t) {
    for (std::size_t moved = 0; moved < n; ++moved) {
      for (std::size_t k = 0; k < n; ++k) box.push_back(k == moved ? snap(box[t * n + k]) : box[t * n + k]);
    }
  }
  for (std::size_t t = 0; n > 1 && t < std::min(inner, kNearPoints); ++t) {
    std::size_t near = 0;
    for (std::size_t k = 0; k < n; ++k) near += std::min(box[t * n + k], 1.0 - box[t * n + k]) < kNear;
    if (near < 2) continue;  // none, or one: a face point has it
    for (std::size_t k = 0; k < n; ++k) {
      const double v = box[t * n + k];
      box.push_back(std::min(v, 1.0 - v) < kNear ? snap(v) : v);
    }
  }
  for (std::size_t c = 0; c < (std::size_t{1} << n); ++c) {
    for (std::size_t k = 0; k < n; ++k) box.push_back((c >> k) & 1 ? 1.0 : 0.0);
  }
  inv.low_face_first_ = box.size() / n;
  if (n == kLowFaceParameters) {
    std::size_t patterns = 1;
    for (std::size_t k = 0; k < n; ++k) patterns *= 3;
    std::vector<int> state(n);  // 0 free, 1 on the lower bound, 2 on the upper
    for (std::size_t pattern = 0; pattern < patterns; ++pattern) {
      std::size_t free = 0;
      for (std::size_t k = 0, code = pattern; k < n; ++k, code /= 3) {
        state[k] = static_cast<int>(code % 3);
        free += state[k] == 0;
      }
      if (free == 0 || free > 3 || free + 2 > n) continue;
      inv.low_faces_.push_back(box.size() / n);
      for (std::size_t t = 0; t < kLowFacePoints[free - 1]; ++t) {
        for (std::size_t k = 0, f = 0; k < n; ++k) {
          box.push_back(state[k] == 1 ? 0.0 : state[k] == 2 ? 1.0 : TableCoordinate(t, f++, kLowFacePoints[free - 1], n));
        }
      }
    }
  }
  const std::size_t size = box.size() / n;
  inv.table_size_ = size;
  if (!inv.low_faces_.empty()) inv.low_faces_.push_back(size);
  std::vector<double> cond(size * layers), thick(size * (layers - 1));
  for (std::size_t t = 0; t < size; ++t) {
    TableModel({&inv.table_params_[t * n], n}, inv.lo_, inv.hi_, layers, &cond[t * layers],
               layers > 1 ? &thick[t * (layers - 1)] : nullptr);
  }
  const std::size_t coils = forward.coils().size();
  std::vector<Response> out(size * coils);
  std::vector<std::optional<Error>> errors(size);
  RunBatch(inv.Search(), layers, cond, thick, out, errors, options.threads);
  for (const auto& e : errors) {
    if (e) return *e;
  }
  inv.table_readings_.resize(size * coils * 3);
  for (std::size_t i = 0; i < size * coils; ++i) {
    inv.table_readings_[3 * i + 0] = out[i].eca;
    inv.table_readings_[3 * i + 1] = out[i].quadrature;
    inv.table_readings_[3 * i + 2] = out[i].inphase;
  }
  if (!inv.low_faces_.empty()) inv.LowFaceSlopes();
  return inv;
}

void BlockyInversion::LowFaceSlopes() {
  const std::size_t layers = options_.layers, n = 2 * layers - 1;
  const std::size_t coils = forward_->coils().size();
  // The readings the fit uses, each observed as 0 with sigma 1: the
  // residuals' Jacobian is then the readings' derivatives.
  std::vector<FittedReading> unit;
  for (std::size_t c = 0; c < coils; ++c) {
    if (options_.fit == FitKind::kEca) unit.push_back({c, Quantity::kEca, 0.0, 1.0});
    if (options_.fit != FitKind::kEca) unit.push_back({c, Quantity::kQuad, 0.0, 1.0});
    if (options_.fit == FitKind::kQuadInph) unit.push_back({c, Quantity::kInph, 0.0, 1.0});
  }
  const std::size_t points = table_size_ - low_face_first_, stride = coils * 3 * n;
  low_face_slopes_.assign(points * stride, 0.0);
  tbb::enumerable_thread_specific<Workspace> workspaces;
  auto body = [&](const tbb::blocked_range<std::size_t>& range) {
    Workspace& ws = workspaces.local();
    Residuals residuals(Search(), unit, layers, ws);
    VectorXd p(Ix(n)), r;
    MatrixXd j;
    for (std::size_t q = range.begin(); q != range.end(); ++q) {
      const double* u = &table_params_[(low_face_first_ + q) * n];
      for (std::size_t k = 0; k < n; ++k) p[Ix(k)] = lo_[k] + u[k] * (hi_[k] - lo_[k]);
      // Where the engine gives no derivatives the slopes stay zero, and the
      // point's own misfit ranks its face.
      if (!residuals(p, r, &j)) continue;
      for (std::size_t i = 0; i < unit.size(); ++i) {
        double* row = &low_face_slopes_[q * stride + (3 * unit[i].coil + QuantityOffset(unit[i].quantity)) * n];
        for (std::size_t k = 0; k < n; ++k) row[k] = j(Ix(i), Ix(k));
      }
    }
  };
  // Each point is computed alone, so the split never changes a result.
  const tbb::blocked_range<std::size_t> all(0, points, 64);
  if (options_.threads == 0) {
    tbb::parallel_for(all, body, tbb::simple_partitioner{});
  } else {
    tbb::task_arena arena(static_cast<int>(options_.threads));
    arena.execute([&] { tbb::parallel_for(all, body, tbb::simple_partitioner{}); });
  }
}

StationResult BlockyInversion::Invert(const Station& station, Workspace& ws, Counts* counts) const {
  StationResult result;
  const std::size_t layers = options_.layers, n = 2 * layers - 1;
  const std::size_t coils = forward_->coils().size();
  auto selected = SelectReadings(station, coils, options_.fit, options_.errors);
  if (!selected) {
    result.error = selected.error();
    return result;
  }
  const std::vector<FittedReading>& readings = *selected;
  const std::size_t m = readings.size();
  Residuals search(Search(), readings, layers, ws);
  Recorder residuals(search);

  // The start table's misfits against this station's readings.
  std::vector<std::size_t> offset(m);
  std::vector<double> weight(m);
  for (std::size_t i = 0; i < m; ++i) {
    offset[i] = 3 * readings[i].coil + QuantityOffset(readings[i].quantity);
    weight[i] = 1.0 / readings[i].sigma;
  }
  std::vector<double> table_cost(table_size_);
  for (std::size_t t = 0; t < table_size_; ++t) {
    const double* row = &table_readings_[t * coils * 3];
    double c = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      const double d = (row[offset[i]] - readings[i].observed) * weight[i];
      c += d * d;
    }
    table_cost[t] = c;
  }
  // Each lower-dimensional face's best point, with the misfit that a
  // Gauss-Newton step within the face promises from it: |r + J d|^2 for the
  // step d over the face's free parameters, clamped to the bounds.
  std::vector<double> r(m), jr(m * n);
  auto face_promise = [&](std::size_t t) {
    using Small = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kLowFaceParameters, kLowFaceParameters>;
    using SmallVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kLowFaceParameters, 1>;
    const double* u = &table_params_[t * n];
    std::size_t free[kLowFaceParameters];
    std::size_t nf = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (u[k] > 0.0 && u[k] < 1.0) free[nf++] = k;
    }
    const double* row = &table_readings_[t * coils * 3];
    const double* slopes = &low_face_slopes_[(t - low_face_first_) * coils * 3 * n];
    Small h = Small::Zero(Ix(nf), Ix(nf));
    SmallVector g = SmallVector::Zero(Ix(nf));
    for (std::size_t i = 0; i < m; ++i) {
      r[i] = (row[offset[i]] - readings[i].observed) * weight[i];
      for (std::size_t a = 0; a < nf; ++a) {
        jr[i * n + a] = slopes[offset[i] * n + free[a]] * weight[i];
        g[Ix(a)] += jr[i * n + a] * r[i];
        for (std::size_t b = 0; b <= a; ++b) h(Ix(a), Ix(b)) += jr[i * n + a] * jr[i * n + b];
      }
    }
    double scale = 0.0;
    for (std::size_t a = 0; a < nf; ++a) scale = std::max(scale, h(Ix(a), Ix(a)));
    if (!(scale > 0.0)) return table_cost[t];
    for (std::size_t a = 0; a < nf; ++a) h(Ix(a), Ix(a)) += 1e-12 * scale;
    const SmallVector d = h.selfadjointView<Eigen::Lower>().ldlt().solve(-g);
    SmallVector moved(Ix(nf));
    for (std::size_t a = 0; a < nf; ++a) {
      const std::size_t k = free[a];
      const double p = lo_[k] + u[k] * (hi_[k] - lo_[k]);
      moved[Ix(a)] = std::clamp(p + d[Ix(a)], lo_[k], hi_[k]) - p;
    }
    double c = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      double e = r[i];
      for (std::size_t a = 0; a < nf; ++a) e += jr[i * n + a] * moved[Ix(a)];
      c += e * e;
    }
    return std::isfinite(c) ? std::min(c, table_cost[t]) : table_cost[t];
  };
  std::vector<std::size_t> face_best;
  std::vector<double> face_cost;
  for (std::size_t f = 0; f + 1 < low_faces_.size(); ++f) {
    std::size_t t = low_faces_[f];
    for (std::size_t u = t + 1; u < low_faces_[f + 1]; ++u) {
      if (table_cost[u] < table_cost[t]) t = u;
    }
    face_best.push_back(t);
    face_cost.push_back(face_promise(t));
  }
  // The best table models that are not neighbours of a better one: of the
  // table without its lower-dimensional faces, and then of those faces.
  std::vector<std::size_t> starts;
  // order: candidates, the first look of them sorted best first.
  auto pick = [&](const std::vector<std::size_t>& order, std::size_t look, std::size_t count) {
    const std::size_t wanted = starts.size() + count;
    for (std::size_t r = 0; r < look && starts.size() < wanted; ++r) {
      const double* u = &table_params_[order[r] * n];
      bool distinct = true;
      for (std::size_t s : starts) {
        const double* v = &table_params_[s * n];
        double dist = 0.0;
        for (std::size_t k = 0; k < n; ++k) dist = std::max(dist, std::abs(u[k] - v[k]));
        if (dist < 0.15) {
          distinct = false;
          break;
        }
      }
      if (distinct) starts.push_back(order[r]);
    }
  };
  auto best_of_table = [&](std::size_t first, std::size_t end, std::size_t count) {
    std::vector<std::size_t> order(end - first);
    std::iota(order.begin(), order.end(), first);
    const std::size_t look = std::min(order.size(), std::max<std::size_t>(64, 16 * count));
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(look), order.end(),
                      [&](std::size_t a, std::size_t b) { return table_cost[a] < table_cost[b]; });
    pick(order, look, count);
  };
  best_of_table(0, low_face_first_, options_.starts);
  // Of the faces: the points that fit best, and the best points of the
  // faces that promise most.
  std::size_t promised = starts.size();
  std::vector<std::size_t> rank(face_best.size());
  if (!face_best.empty()) {
    best_of_table(low_face_first_, table_size_, kLowFaceStarts);
    promised = starts.size();
    std::iota(rank.begin(), rank.end(), std::size_t{0});
    std::stable_sort(rank.begin(), rank.end(), [&](std::size_t a, std::size_t b) { return face_cost[a] < face_cost[b]; });
    std::vector<std::size_t> order;
    for (std::size_t f : rank) order.push_back(face_best[f]);
    pick(order, order.size(), kPromisedFaceStarts);
  }

  // Two steps from every start, then the most promising descents carried
  // to convergence; a descent that comes to a minimum already found stops.
  // Derivatives cost about two plain runs, so trial steps take them too.
  LmOptions brief;
  brief.max_iterations = 2;
  LmOptions full;
  full.max_iterations = 30;
  full.relative_decrease = 1e-7;
  full.step = 1e-9;
  full.jacobian_with_trials = true;
  std::vector<LmResult> found;
  int evaluations = 0, trials = 0;
  LmResult best;
  auto never = [](const VectorXd&, double) { return false; };
  auto same_as_found = [&](const VectorXd& p, double cost) {
    for (const LmResult& f : found) {
      if (cost > f.cost && (p - f.p).cwiseAbs().maxCoeff() < 0.2) return true;
    }
    return false;
  };
  // past_found: not stopped near a worse minimum already found.
  auto descend = [&](const VectorXd& p0, const LmOptions& o, bool past_found = false) {
    LmResult r = past_found ? MinimiseBoxed(residuals, p0, AsVector(lo_), AsVector(hi_), o, never)
                            : MinimiseBoxed(residuals, p0, AsVector(lo_), AsVector(hi_), o, same_as_found);
    evaluations += r.evaluations;
    trials += r.trials;
    if (r.r.size() > 0 && r.cost < best.cost) best = r;
    found.push_back(std::move(r));
  };
  auto scout = [&](std::size_t s, bool keep_to_face) {
    VectorXd p0(Ix(n)), lo = AsVector(lo_), hi = AsVector(hi_);
    for (std::size_t k = 0; k < n; ++k) {
      const double u = table_params_[s * n + k];
      p0[Ix(k)] = lo_[k] + u * (hi_[k] - lo_[k]);
      // A promising face's scout keeps to the face, where the promise was
      // made: its gradient there, far from the face's own minimum, would
      // often lead it off.
      if (keep_to_face && u == 0.0) hi[Ix(k)] = lo_[k];
      if (keep_to_face && u == 1.0) lo[Ix(k)] = hi_[k];
    }
    // A scout's few steps keep the Jacobian of its start: it only has to
    // show where the start leads.
    Chord<Recorder> chord(residuals, evaluations, trials);
    return MinimiseBoxed(chord, p0, lo, hi, brief, never);
  };
  std::vector<LmResult> scouts;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    LmResult r = scout(starts[i], i >= promised);
    if (r.r.size() > 0) scouts.push_back(std::move(r));
  }
  std::sort(scouts.begin(), scouts.end(),
            [](const LmResult& a, const LmResult& b) { return a.cost < b.cost; });
  // Each descent only has to tell whether its minimum is the best (a step
  // that gains less than 0.03 of chi-squared ends it); the best is then
  // polished.
  LmOptions rough = full;
  rough.relative_decrease = 1e-3;
  rough.absolute_decrease = 0.03;
  rough.step = 1e-5;
  for (const LmResult& sc : scouts) {
    if (same_as_found(sc.p, sc.cost)) continue;
    const double per_reading = std::isfinite(best.cost) && !low_faces_.empty() ? best.cost / static_cast<double>(m) : 1.0;
    if (sc.cost > scouts.front().cost + kScoutMargin * std::max(1.0, per_reading)) continue;
    descend(sc.p, rough);
  }
  if (std::isfinite(best.cost)) {
    const VectorXd p0 = best.p;
    descend(p0, full);
  }
  // Faces further down the ranking whose Gauss-Newton step still promises
  // a better fit than the best minimum found are tried too, in rank order,
  // each scouted on its face and then descended freely: a station whose
  // faces promise nothing better pays nothing. Such a descent is not
  // stopped near a worse minimum already found, which it was started to
  // get past.
  if (!rank.empty() && std::isfinite(best.cost)) {
    const double before = best.cost;
    std::size_t further = 0;
    for (std::size_t f : rank) {
      if (further == kFurtherFaceStarts || !(face_cost[f] < best.cost)) break;
      const std::size_t count = starts.size();
      pick({face_best[f]}, 1, 1);
      if (starts.size() == count) continue;
      ++further;
      const LmResult sc = scout(face_best[f], true);
      if (sc.r.size() == 0) continue;
      descend(sc.p, rough, true);
    }
    if (best.cost < before) {
      const VectorXd p0 = best.p;
      descend(p0, full);
    }
  }
  // Where a descent ended on a bound (a face, an edge or a corner of the
  // box) of bounds narrower than the default ones, the bounds bind, and
  // another face often holds a rival basin that none of the few starts
  // leads to, whatever face or corner the minima found lie on: more of the
  // table's distinct models are scouted and descended alike, so that such
  // a station gets the search of kBoundStarts starts. A station whose
  // descents all ended inside the box pays nothing; nor does one within
  // the default bounds, on which a descent ends where the readings hardly
  // see a parameter, not where the bounds cut the earth, and which the
  // default starts were chosen for.
  bool bounds_bind = false;
  if (narrow_ && !low_faces_.empty() && std::isfinite(best.cost) && options_.starts < kBoundStarts) {
    bool on_bound = false;
    for (const LmResult& f : found) {
      for (Index k = 0; k < f.p.size(); ++k) {
        on_bound = on_bound || f.p[k] <= lo_[static_cast<std::size_t>(k)] || f.p[k] >= hi_[static_cast<std::size_t>(k)];
      }
    }
    bounds_bind = on_bound;
    if (on_bound) {
      const double before = best.cost;
      const std::size_t first = starts.size();
      best_of_table(0, low_face_first_, kBoundStarts - options_.starts);
      std::vector<LmResult> more;
      for (std::size_t i = first; i < starts.size(); ++i) {
        LmResult r = scout(starts[i], false);
        if (r.r.size() > 0) more.push_back(std::move(r));
      }
      std::sort(more.begin(), more.end(), [](const LmResult& a, const LmResult& b) { return a.cost < b.cost; });
      for (const LmResult& sc : more) {
        if (same_as_found(sc.p, sc.cost)) continue;
        const double per_reading = best.cost / static_cast<double>(m);
        if (sc.cost > more.front().cost + kScoutMargin * std::max(1.0, per_reading)) continue;
        descend(sc.p, rough);
      }
      if (best.cost < before) {
        const VectorXd p0 = best.p;
        descend(p0, full);
      }
    }
  }
  if (!std::isfinite(best.cost)) {
    result.error = Error{"the forward model failed on every start"};
    return result;
  }
  // The rival minimum (see kRivalMargin), chosen before the exploration
  // below can move the best.
  std::optional<VectorXd> rival;
  double rival_cost = std::numeric_limits<double>::infinity();
  for (const LmResult& f : found) {
    if (!bounds_bind || !search_) break;
    if (f.r.size() > 0 && f.cost < best.cost + kRivalMargin && f.cost < rival_cost &&
        (f.p - best.p).cwiseAbs().maxCoeff() > kRivalDistance) {
      rival = f.p;
      rival_cost = f.cost;
    }
  }

  MatrixXd cov = PosteriorCovariance(best.j, AsVector(lo_), AsVector(hi_));
  std::optional<EquivalenceSet> set;
  int explore_evaluations = 0, explore_trials = 0, restarts = 0;
  if (options_.equivalence) {
    // A better model met while exploring becomes the start of a new fit,
    // and the exploration is done again around it.
    for (int round = 0; round < 3; ++round) {
      set.emplace(layers, best.cost + 4.0);
      for (std::size_t t = 0; t < table_size_; ++t) {
        if (table_cost[t] <= set->threshold()) {
          VectorXd p(Ix(n));
          for (std::size_t k = 0; k < n; ++k) {
            p[Ix(k)] = lo_[k] + table_params_[t * n + k] * (hi_[k] - lo_[k]);
          }
          set->Consider(p, table_cost[t]);
        }
      }
      for (const LmResult& f : found) set->Consider(f.p, f.cost);
      for (const auto& [p, cost] : residuals.seen()) set->Consider(p, cost);
      const ProfileOutcome o = ExploreEquivalence(search, best.p, best.cost, cov,
                                                  AsVector(lo_), AsVector(hi_), *set);
      explore_evaluations += o.evaluations;
      explore_trials += o.trials;
      if (!o.improved || o.better_cost > best.cost - 1e-9 * std::max(1.0, best.cost)) break;
      // A slightly better model (the bottom of a flat valley) is polished and
      // reported with the ranges found; a clearly better one is explored
      // again, since the threshold of the equivalent models moves with it.
      const bool clearly = o.better_cost < best.cost - 0.1;
      ++restarts;
      found.clear();
      best = LmResult{};
      descend(o.better_p, full);
      cov = PosteriorCovariance(best.j, AsVector(lo_), AsVector(hi_));
      if (!clearly) {
        set->Consider(best.p, best.cost);
        break;
      }
    }
  }

  if (search_) {
    // The search's answer finished with the transform asked for. The two
    // are within a small fraction of an error bar in what is fitted (the
    // ECa-only search is rough in the parts), so the Jacobian at the
    // search's answer serves every step and gives the covariance.
    Residuals exact(*forward_, readings, layers, ws);
    Chord<Residuals> chord(exact, evaluations, trials);
    LmOptions finish = full;
    finish.max_iterations = 8;
    finish.jacobian_with_trials = false;
    LmResult polished =
        MinimiseBoxed(chord, best.p, AsVector(lo_), AsVector(hi_), finish, never);
    if (rival && polished.r.size() > 0 && (*rival - best.p).cwiseAbs().maxCoeff() > kRivalDistance) {
      LmResult r = MinimiseBoxed(residuals, *rival, AsVector(lo_), AsVector(hi_), full, never);
      evaluations += r.evaluations;
      trials += r.trials;
      if (r.r.size() > 0) {
        Chord<Residuals> from_rival(exact, evaluations, trials);  // the rival's own Jacobian
        LmResult other = MinimiseBoxed(from_rival, r.p, AsVector(lo_), AsVector(hi_), finish, never);
        if (other.r.size() > 0 && other.cost < polished.cost) polished = std::move(other);
      }
    }
    if (polished.r.size() > 0) {
      best = std::move(polished);
      cov = PosteriorCovariance(best.j, AsVector(lo_), AsVector(hi_));
      if (set) set->Consider(best.p, best.cost);
    }
  }
  result.model = ModelFromParameters(best.p, layers);
  SigmaRanges(best.p, cov, layers, options_.bounds, result.cond_sigma, result.depth_sigma);
  if (set) {
    result.cond_equiv = set->cond();
    result.depth_equiv = set->depth();
  }
  std::vector<double> predicted(m);
  for (std::size_t i = 0; i < m; ++i) {
    predicted[i] = readings[i].observed + best.r[Ix(i)] * readings[i].sigma;
  }
  const Misfit misfit = ComputeMisfit(readings, predicted);
  result.chi2 = misfit.chi2;
  result.rms_pct = misfit.rms_pct;
  if (options_.doi) result.doi = InvestigationDepth(Search(), readings, result.model, ws);
  if (counts) {
    counts->fit += evaluations;
    counts->fit_trials += trials;
    counts->equivalence += explore_evaluations;
    counts->equivalence_trials += explore_trials;
    counts->restarts += restarts;
  }
  return result;
}

}  // namespace qxem::invert
