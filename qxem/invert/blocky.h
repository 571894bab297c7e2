// Blocky inversion: the conductivity of each layer and the thickness of
// each layer above the half-space, free in log parameters within bounds,
// fitted by damped Gauss-Newton from several starts.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "qxem/expected.h"
#include "qxem/forward.h"
#include "qxem/invert/station.h"

namespace qxem::invert {

inline constexpr std::size_t kMaxBlockyLayers = 5;
// Enough starts that the global minimum was found at every station of the
// recovery study's surveys (tools/invert_recovery.cpp) and the tests'.
constexpr std::size_t DefaultStarts(std::size_t layers) {
  return layers <= 1 ? 2 : layers == 2 ? 6 : 10;
}

struct BlockyOptions {
  std::size_t layers = 2;  // 1 .. kMaxBlockyLayers
  Bounds bounds;
  FitKind fit = FitKind::kEca;
  ErrorModel errors;
  // Descents started from the best distinct models of the start table;
  // 0: DefaultStarts(layers).
  std::size_t starts = 0;
  bool equivalence = true;  // explore the equivalent models
  bool doi = true;
  // Threads for building the start table; 0: all cores.
  unsigned threads = 0;
};

// Prepared once for a coil set (the start table holds the forward model's
// readings of models spread over the bounds); Invert may then be called
// from any number of threads, each with its own Workspace.
class BlockyInversion {
 public:
  static Expected<BlockyInversion> Create(const Forward& forward, const BlockyOptions& options);

  const BlockyOptions& options() const { return options_; }

  // Evaluations of the forward model spent on a station, for studies:
  // with derivatives, and plain ones (trial steps).
  struct Counts {
    int fit = 0;
    int fit_trials = 0;
    int equivalence = 0;
    int equivalence_trials = 0;
    int restarts = 0;  // fits started again from a better model met exploring
  };
  StationResult Invert(const Station& station, Workspace& ws, Counts* counts = nullptr) const;

 private:
  BlockyInversion(const Forward& forward, const BlockyOptions& options);
  const Forward& Search() const { return search_ ? *search_ : *forward_; }
  void LowFaceSlopes();
  const Forward* forward_;
  // The accurate transform's search stand-in (see Transform::kSearch): the
  // starts, the descents and the exploration use it, the answer is then
  // finished with the transform asked for. Null when that is cheap already.
  std::shared_ptr<const Forward> search_;
  BlockyOptions options_;
  std::size_t table_size_ = 0;
  std::size_t low_face_first_ = 0;  // the table's lower-dimensional faces from here on
  std::vector<double> table_params_;    // table_size_ x parameters, unit box coordinates
  std::vector<double> table_readings_;  // table_size_ x coils x (eca, quad, inph)
  // The first table point of each lower-dimensional face, then table_size_.
  std::vector<std::size_t> low_faces_;
  // The derivatives of those faces' readings in the log parameters:
  // (table_size_ - low_face_first_) x coils x 3 x parameters, zero for a
  // kind of reading not fitted.
  std::vector<double> low_face_slopes_;
  std::vector<double> lo_, hi_;  // bounds of the log parameters
  // The box is narrower than the default one in conductivity or in
  // thickness: the user's bounds may cut the earth.
  bool narrow_ = false;
};

}  // namespace qxem::invert
