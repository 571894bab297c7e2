// --crop x0,y0,x1,y1 or --crop POLYGON.csv: stations outside the rectangle
// or the polygon (x, y in the survey's CRS) are dropped; one on the edge is
// inside, and one without a position is dropped too.
#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <cmath>

#include "qxem/clean/steps.h"
#include "qxem/number_text.h"

namespace qxem::clean {

namespace {

namespace bg = boost::geometry;
using Point = bg::model::d2::point_xy<double>;
using Polygon = bg::model::polygon<Point>;

// Decides on each station from its own position alone. Push only reads area_ and reason_, so the
// way the survey is cut into blocks does not change what is kept. MakeCrop hands over a ring that
// is already closed and in Boost's default clockwise order.
class CropStep : public Step {
 public:
  CropStep(Polygon area, std::string reason) : area_(std::move(area)), reason_(std::move(reason)) {}

  bool Independent() const override { return true; }

  void Push(Stations& in, Stations& out, Log& log) override {
    std::vector<unsigned char> keep(in.size(), 0);
    for (std::size_t i = 0; i < in.size(); ++i) {
      // Tested before the area, so that a missing coordinate is logged as such and NaN never
      // reaches the geometry test. covered_by, unlike within, counts the boundary.
      if (std::isnan(in.x[i]) || std::isnan(in.y[i])) {
        log.Dropped(in.file_line[i], "no position");
      } else if (!bg::covered_by(Point(in.x[i], in.y[i]), area_)) {
        log.Dropped(in.file_line[i], reason_);
      } else {
        keep[i] = 1;
      }
    }
    in.Compact(keep);
    HandOn(in, out);
  }

 private:
  Polygon area_;
  std::string reason_;
};

}  // namespace

// A request with vertices is a polygon, and its argument serves only to name it in messages;
// without vertices the argument itself is read as the rectangle.
StepResult MakeCrop(const StepRequest& request, const Layout& layout) {
  if (!layout.has_positions()) return Error{"the survey has no positions: x,y or lat,lon columns, or NMEA sentences"};
  Polygon area;
  std::string reason;
  if (request.polygon.empty()) {
    std::vector<double> v;
    std::size_t start = 0;
    // The <= lets a trailing comma give one more, empty field. After the last field comma equals
    // the size, so start passes it and the loop ends.
    while (start <= request.argument.size()) {
      const std::size_t comma = std::min(request.argument.find(',', start), request.argument.size());
      const auto n = ArgumentNumber(std::string_view(request.argument).substr(start, comma - start));
      if (!n) return Error{"\"" + request.argument + "\" is not x0,y0,x1,y1 (metres) nor a polygon file"};
      v.push_back(*n);
      start = comma + 1;
    }
    if (v.size() != 4) return Error{"\"" + request.argument + "\" is not x0,y0,x1,y1 (four numbers)"};
    // Any two opposite corners will do: 10,10,0,0 becomes x 0 to 10 and y 0 to 10.
    const double x0 = std::min(v[0], v[2]), x1 = std::max(v[0], v[2]);
    const double y0 = std::min(v[1], v[3]), y1 = std::max(v[1], v[3]);
    if (!(x0 < x1 && y0 < y1)) return Error{"the rectangle " + request.argument + " has no area"};
    // Clockwise from the lower left, with the first corner repeated, as Boost's default polygon
    // expects; this branch does not call correct.
    bg::append(area.outer(), Point(x0, y0));
    bg::append(area.outer(), Point(x0, y1));
    bg::append(area.outer(), Point(x1, y1));
    bg::append(area.outer(), Point(x1, y0));
    bg::append(area.outer(), Point(x0, y0));
    reason = "outside " + request.argument;
  } else {
    if (request.polygon.size() < 3) return Error{"the polygon " + request.argument + " has fewer than 3 vertices"};
    for (const auto& [x, y] : request.polygon) bg::append(area.outer(), Point(x, y));
    // Closes the ring and turns it clockwise, so a file may list its vertices either way round and
    // leave out the repeated first one. It must come before is_valid, which refuses an open or
    // reversed ring.
    bg::correct(area);
    std::string why;
    if (!bg::is_valid(area, why)) return Error{"the polygon " + request.argument + " is not valid: " + why};
    reason = "outside the polygon " + request.argument;
  }
  return std::unique_ptr<Step>(new CropStep(std::move(area), std::move(reason)));
}

}  // namespace qxem::clean
