/*
 * Checks how a header's names are sorted into model columns and how the cells of one row become an
 * earth in engine units. The header tests call ReadModelHeader directly; the row tests go through
 * Build, which returns the fault and the earth together. Accepted input is compared by exact
 * indices and doubles, refused input by the whole fault text, so rewording a message means
 * changing its case here too.
 */
#include "qxem/survey/model_columns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qxem::survey {
namespace {

TEST(ReadModelHeader, FindsTheFamiliesAndPassesTheRest) {
  const std::vector<std::string> names = {"x", "depth1", "layer2", "layer1", "name", "depth2", "layer3"};
  const ModelHeader h = ReadModelHeader(names);
  ASSERT_TRUE(h.columns) << h.fault;
  EXPECT_EQ(h.columns->units, ModelUnits::kLayerDepth);
  // Indices follow the layer numbers, not the header order: layer1 stands at 3, layer2 at 2 and
  // layer3 at 6.
  EXPECT_EQ(h.columns->conductivity, (std::vector<std::size_t>{3, 2, 6}));
  EXPECT_EQ(h.columns->geometry, (std::vector<std::size_t>{1, 5}));
  EXPECT_EQ(h.columns->passthrough, (std::vector<std::size_t>{0, 4}));

  const std::vector<std::string> spaced = {"x", " layer1", " layer2 ", "\tdepth1"};
  const ModelHeader sp = ReadModelHeader(spaced);
  ASSERT_TRUE(sp.columns) << sp.fault;
  EXPECT_EQ(sp.columns->conductivity, (std::vector<std::size_t>{1, 2}));

  // The names layers, res_note and thick begin like a family but carry no number, so they must
  // pass through instead of being refused as misnumbered.
  const std::vector<std::string> res = {"res1", "thick1", "res2", "layers", "res_note", "thick"};
  const ModelHeader r = ReadModelHeader(res);
  ASSERT_TRUE(r.columns) << r.fault;
  EXPECT_EQ(r.columns->units, ModelUnits::kResThick);
  EXPECT_EQ(r.columns->passthrough, (std::vector<std::size_t>{3, 4, 5}));
}

TEST(ReadModelHeader, RefusesHeadersThatDoNotDescribeAnEarth) {
  const struct {
    std::vector<std::string> names;
    const char* fault;
  } cases[] = {
      {{"x", "y"}, "missing column layer1 (or res1)"},
      {{"layer1", "layer3", "depth1", "depth2"}, "missing column layer2"},
      {{"layer1", "layer2"}, "missing column depth1"},
      {{"res1", "res2", "res3", "thick2"}, "missing column thick1"},
      {{"layer1", "depth1"}, "depth1: no layer below it (the last column is layer1)"},
      {{"layer1", "x", "x"}, "duplicated column x"},
      {{"layer1", "layer1"}, "duplicated column layer1"},
      {{"layer1", " layer1"}, "duplicated column layer1"},
      {{"layer1", "res1"}, "both layer and res columns: give conductivities or resistivities, not both"},
      {{"layer1", "layer2", "thick1"}, "thick1: thicknesses go with res columns, layer columns with depth"},
      {{"res1", "res2", "depth1"}, "depth1: depths go with layer columns, res columns with thick"},
      {{"layer0", "layer1"}, "layer0: columns are numbered from 1"},
      {{"layer01"}, "layer01: columns are numbered from 1"},
      {{"layer65"}, "layer65: at most 64 layers"},
  };
  for (const auto& c : cases) {
    const ModelHeader h = ReadModelHeader(c.names);
    EXPECT_FALSE(h.columns) << c.fault;
    EXPECT_EQ(h.fault, c.fault);
  }
}

struct Built {
  std::optional<std::string> fault;
  EarthBuffer earth;
};

// Seed goes in as no_zero_conductivity, and decimal_comma stays false, so cells here are written
// with a point. The spans of view() point into the buffer's own arrays, so take the view from the
// returned Built while it lives.
Built Build(ModelUnits units, std::vector<std::string_view> cond, std::vector<std::string_view> geom,
            bool seed = false) {
  Built b;
  b.fault = BuildEarth(units, cond, geom, seed, false, b.earth);
  return b;
}

TEST(BuildEarth, ConvertsBothConventionsToEngineUnits) {
  const Built a = Build(ModelUnits::kLayerDepth, {"20", "5", "100"}, {"3.2", "10"});
  ASSERT_FALSE(a.fault) << *a.fault;
  ASSERT_EQ(a.earth.layers, 3u);
  // 20 mS/m is 0.02 S/m. EXPECT_EQ on doubles is exact, so a conversion that lands one rounding
  // step away fails.
  EXPECT_EQ(a.earth.conductivity[0], 0.02);
  EXPECT_EQ(a.earth.conductivity[2], 0.1);
  EXPECT_EQ(a.earth.thickness[0], 3.2);
  // The second thickness is the difference of two bottom depths, written as that subtraction
  // because the literal 6.8 might round to another double.
  EXPECT_EQ(a.earth.thickness[1], 10 - 3.2);
  EXPECT_EQ(a.earth.view().thickness.size(), 2u);

  const Built b = Build(ModelUnits::kResThick, {"50", "200"}, {"3.2"});
  ASSERT_FALSE(b.fault) << *b.fault;
  EXPECT_EQ(b.earth.conductivity[0], 1 / 50.0);
  EXPECT_EQ(b.earth.conductivity[1], 1 / 200.0);
  EXPECT_EQ(b.earth.thickness[0], 3.2);
}

TEST(BuildEarth, TrailingEmptyCellsShortenTheModel) {
  const Built a = Build(ModelUnits::kLayerDepth, {"20", "5", "", ""}, {"3", "", ""});
  ASSERT_FALSE(a.fault) << *a.fault;
  EXPECT_EQ(a.earth.layers, 2u);
  // One conductivity leaves a single layer without a bottom, so both thickness cells must be
  // empty.
  const Built b = Build(ModelUnits::kResThick, {"20", "", ""}, {"", ""});
  ASSERT_FALSE(b.fault) << *b.fault;
  EXPECT_EQ(b.earth.layers, 1u);
}

TEST(BuildEarth, NamesTheColumnOfABadValue) {
  const auto L = ModelUnits::kLayerDepth;
  const auto R = ModelUnits::kResThick;
  // An empty cell counts as the end of the model only when no conductivity follows it: {"1", "",
  // "3"} faults at layer2. The resistivity 1e-320 is not zero as a double, but its reciprocal
  // overflows to infinity, hence a message apart from the one for zero.
  const struct {
    ModelUnits units;
    std::vector<std::string_view> cond;
    std::vector<std::string_view> geom;
    bool seed;
    const char* fault;
  } cases[] = {
      {R, {"10", "abc"}, {"1"}, false, "res2: \"abc\" is not a number"},
      {R, {"10", "nan"}, {"1"}, false, "res2: \"nan\" is not a finite number"},
      {L, {"inf", "1"}, {"1"}, false, "layer1: \"inf\" is not a finite number"},
      {L, {"10", "-5"}, {"1"}, false, "layer2: \"-5\" is a negative conductivity"},
      {R, {"-3", "5"}, {"1"}, false, "res1: \"-3\" is a negative resistivity"},
      {R, {"0", "5"}, {"1"}, false, "res1: \"0\" is a zero resistivity (an infinite conductivity)"},
      {R, {"1e-320"}, {}, false, "res1: \"1e-320\" is too small a resistivity"},
      {R, {"1", "2", "3"}, {"1", "0"}, false, "thick2: \"0\" is not a positive thickness"},
      {R, {"1", "2"}, {"-1"}, false, "thick1: \"-1\" is not a positive thickness"},
      {L, {"1", "2"}, {"0"}, false, "depth1: \"0\" is not a positive depth"},
      {L, {"1", "2", "3"}, {"3", "3"}, false, "depth2: \"3\" is not below depth1"},
      {L, {"1", "2", "3"}, {"3", "2"}, false, "depth2: \"2\" is not below depth1"},
      {L, {"", "", ""}, {"", ""}, false, "layer1: empty cell"},
      {L, {"1", "", "3"}, {"1", "2"}, false, "layer2: empty cell"},
      {L, {"1", "2", "3"}, {"1", ""}, false, "depth2: empty cell"},
      {L, {"1", "2", ""}, {"1", "2"}, false, "depth2: \"2\" lies below the last layer of this 2-layer model"},
      {L, {"0", "2"}, {"1"}, true, "layer1: \"0\" is a zero conductivity, which the seed transform cannot take"},
  };
  for (const auto& c : cases) {
    const Built b = Build(c.units, c.cond, c.geom, c.seed);
    // ASSERT stops the test before the next line would dereference an empty optional.
    ASSERT_TRUE(b.fault.has_value()) << c.fault;
    EXPECT_EQ(*b.fault, c.fault);
  }
  // Zero conductivity is a valid earth for the accurate transform.
  EXPECT_FALSE(Build(L, {"0", "2"}, {"1"}).fault);
}

}  // namespace
}  // namespace qxem::survey
