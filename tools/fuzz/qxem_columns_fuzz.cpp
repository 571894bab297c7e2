// The column grammar of model and survey files: the header names and one
// or more rows of cells, read as the commands read them. The first byte
// chooses the rules that complete coil names (a frequency, a height, the
// QX-71's frequencies) and the model checks. Either one clean error, or
// columns that account for every name once, coils inside the range the
// forward model is computed right in, earths of finite, admissible values
// whose readings are finite, and reading and height cells that are finite
// or missing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/forward_command.h"
#include "qxem/coil.h"
#include "qxem/forward.h"
#include "qxem/survey/byte_reader.h"
#include "qxem/survey/coil_columns.h"
#include "qxem/survey/model_columns.h"
#include "qxem/survey/record_batch.h"
#include "qxem/survey/table_reader.h"
#include "tools/fuzz/qxem_input.h"

namespace {

using namespace qxem;
using namespace qxem::survey;
using qx::fuzz::Shown;

// Built once and kept for the whole run, so the forward model is not set up again for each input.
// The names are filled in the order of Qx71Coils(), the same list the forward model is created
// from, so a name and a response at the same index belong to the same coil.
struct Fixture {
  std::vector<Coil> coils = Qx71Coils();
  std::vector<std::string> names;
  Forward forward = std::move(*Forward::Create(Qx71Coils(), Transform::kAccurate));
  std::vector<Response> responses = std::vector<Response>(6);
  Workspace workspace;
  Fixture() {
    for (const Coil& c : coils) names.push_back(CoilName(c));
  }
};

// Takes the header through ReadModelHeader, then each row through BuildEarth and the forward
// model. A refused header ends the check, while a refused row only moves on to the next one.
void CheckModels(const std::vector<std::string>& names, const RecordBatch& rows, bool decimal_comma,
                 bool no_zero, std::string_view input, Fixture& f) {
  const ModelHeader header = ReadModelHeader(names);
  if (!header.columns) {
    qxem::fuzz::RequireOneLine(header.fault, input);
    return;
  }
  const ModelColumns& m = *header.columns;
  // The bottom layer has no lower boundary, so three conductivity columns go with two geometry
  // columns.
  QX_REQUIRE(!m.conductivity.empty() && m.geometry.size() + 1 == m.conductivity.size(), Shown(input));
  std::set<std::size_t> all;
  for (const auto* family : {&m.conductivity, &m.geometry, &m.passthrough}) all.insert(family->begin(), family->end());
  // Both counts are needed. With four names and families of 2, 1 and 1 columns, the sum is 4 even
  // if one index appears twice, but the set then holds only 3.
  QX_REQUIRE(all.size() == names.size() && m.conductivity.size() + m.geometry.size() + m.passthrough.size() == names.size(),
             "every column once: " + Shown(input));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The header's indices are used only on rows with as many cells as there are names.
    if (rows.cells(r) != names.size()) continue;  // the command's own message
    std::vector<std::string_view> cond, geom;
    for (std::size_t i : m.conductivity) cond.push_back(rows.cell(r, i));
    for (std::size_t i : m.geometry) geom.push_back(rows.cell(r, i));
    EarthBuffer earth;
    if (auto fault = BuildEarth(m.units, cond, geom, no_zero, decimal_comma, earth)) {
      qxem::fuzz::RequireOneLine(*fault, input);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      const bool named = fault->rfind("layer", 0) == 0 || fault->rfind("depth", 0) == 0 ||
                         fault->rfind("res", 0) == 0 || fault->rfind("thick", 0) == 0;
      QX_REQUIRE(named, "a fault without its column: " + Shown(*fault));
      continue;
    }
    // A row may fill fewer layers than the header has columns for, but never none.
    QX_REQUIRE(earth.layers >= 1 && earth.layers <= cond.size(), Shown(input));
    for (std::size_t k = 0; k < earth.layers; ++k) {
      const double s = earth.conductivity[k];
      // The finite test is there for infinity, which would pass either comparison; NaN fails both.
      QX_REQUIRE(std::isfinite(s) && (no_zero ? s > 0.0 : s >= 0.0), Shown(input));
      if (k + 1 < earth.layers) QX_REQUIRE(std::isfinite(earth.thickness[k]) && earth.thickness[k] > 0.0, Shown(input));
    }
    // What qxem forward would write for it: finite readings or the row's error.
    if (auto error = f.forward.Run(earth.view(), f.responses, f.workspace)) {
      qxem::fuzz::RequireOneLine(error->message, input);
    } else if (auto bad = cli::NonFiniteReading(f.names, f.responses)) {
      qxem::fuzz::RequireOneLine(*bad, input);
    } else {
      // Reached only when the run succeeded and NonFiniteReading found nothing, so this checks
      // that it overlooked no component.
      for (const Response& x : f.responses) {
        QX_REQUIRE(std::isfinite(x.eca) && std::isfinite(x.inphase) && std::isfinite(x.quadrature), Shown(input));
      }
    }
  }
}

void CheckSurvey(const std::vector<std::string>& names, const RecordBatch& rows, bool decimal_comma,
                 const CoilRules& rules, std::string_view input) {
  const auto columns = ReadSurveyHeader(names, rules);
  if (!columns) {
    qxem::fuzz::RequireOneLine(columns.error().message, input);
    return;
  }
  QX_REQUIRE(!columns->coils.empty(), Shown(input));
  for (const Coil& c : columns->coils) {
    QX_REQUIRE(!ValidateCoil(c) && c.spacing >= kMinSpacing && c.spacing <= kMaxSpacing &&
                   c.frequency >= kMinFrequency && c.frequency <= kMaxFrequency && c.height >= 0.0 &&
                   c.height <= kMaxHeight,
               CoilName(c) + " from " + Shown(input));
  }
  // The height column is not added separately, so the count below holds only if its index is
  // already among the passthrough or reading columns.
  std::set<std::size_t> all(columns->passthrough.begin(), columns->passthrough.end());
  for (const CoilColumn& c : columns->readings) {
    // The insert fails on an index already seen, which catches a column used both as a reading and
    // as passthrough, or as two readings.
    QX_REQUIRE(c.coil < columns->coils.size() && all.insert(c.index).second, Shown(input));
  }
  QX_REQUIRE(all.size() == names.size(), "every column once: " + Shown(input));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows.cells(r) != names.size()) continue;
    for (const CoilColumn& c : columns->readings) {
      double v = 0.0;
      if (auto fault = ReadReadingCell(rows.cell(r, c.index), names[c.index], c.reading, decimal_comma, v)) {
        qxem::fuzz::RequireOneLine(*fault, input);
        QX_REQUIRE(fault->rfind(names[c.index] + ": ", 0) == 0, Shown(*fault));
      } else {
        // NaN stands for a missing cell, so infinity is the one value refused here.
        QX_REQUIRE(std::isnan(v) || std::isfinite(v), Shown(input));
      }
    }
    if (columns->height) {
      double h = 0.0;
      const std::size_t i = *columns->height;
      if (auto fault = ReadHeightCell(rows.cell(r, i), names[i], decimal_comma, h)) {
        qxem::fuzz::RequireOneLine(*fault, input);
      } else {
        // A station's height stands for its coils' heights: in their range.
        QX_REQUIRE(std::isnan(h) || (h >= 0.0 && h <= kMaxHeight), Shown(rows.cell(r, i)));
      }
    }
  }
}

}  // namespace

// The first byte sets the options and the rest is the table text. The header must be read before
// the rows, and both checks then run on the same batch, so a header refused as a model is still
// tried as a survey.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  CoilRules rules;
  // Bits 1, 4 and 16 turn a rule on; bits 2 and 8 pick its value. A first byte of 37 (1 + 4 + 32)
  // gives frequency 1e6, height 25 and no_zero.
  if (choice & 1) rules.frequency = (choice & 2) ? 6400.0 : 1e6;  // one in range, one not
  if (choice & 4) rules.height = (choice & 8) ? 1.0 : 25.0;
  // An explicit frequency wins: a first byte of 17 leaves qx71 unset.
  if ((choice & 16) && !rules.frequency) rules.qx71 = true;
  const bool no_zero = choice & 32;
  StringSource source(text);
  ByteReader in(source);
  TableReader reader(in, (choice & 64) ? Delimiter::kDetect : Delimiter::kComma);
  TableHeader header;
  RecordBatch rows;
  try {
    if (!reader.ReadHeader(header)) return 0;
    // The size is tested first, so after 16 rows nothing more is read and a malformed later row
    // raises no error.
    while (rows.size() < 16 && reader.ReadRecord(rows)) {
    }
  } catch (const TableError& e) {
    // A table error in any row read drops the whole input, including the good rows before it.
    qxem::fuzz::RequireAtLine(e.line(), e.what(), text);
    return 0;
  }
  const bool decimal_comma = header.dialect.decimal_comma;
  CheckModels(header.names, rows, decimal_comma, no_zero, text, fixture);
  CheckSurvey(header.names, rows, decimal_comma, rules, text);
  return 0;
}
