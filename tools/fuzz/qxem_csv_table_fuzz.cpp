// The delimited-text reader of survey and model files, every dialect: the
// first byte picks the delimiter (or detection), the rest is the file.
// Either one clean error at a line of the file, or a header and records
// whose line numbers rise within the file, whose numbers read as finite
// values, and whose cells, written as the commands write passed-through
// columns and read again, come back byte for byte.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/table_writer.h"
#include "qxem/survey/byte_reader.h"
#include "qxem/survey/number_cell.h"
#include "qxem/survey/record_batch.h"
#include "qxem/survey/table_reader.h"
#include "tools/fuzz/qxem_input.h"

namespace {

using namespace qxem::survey;
using qx::fuzz::Shown;

constexpr Delimiter kChoices[] = {Delimiter::kDetect, Delimiter::kComma, Delimiter::kSemicolon, Delimiter::kTab,
                                  Delimiter::kBlanks};

struct Table {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::size_t> lines;
  Dialect dialect;
  std::size_t header_line = 0;
};

// nullopt-like: false and the fault's line and reason on a TableError.
bool Read(std::string_view text, Delimiter delimiter, Table& table, std::size_t& line, std::string& reason) {
  StringSource source(text);
  ByteReader in(source);
  TableReader reader(in, delimiter);
  try {
    TableHeader header;
    if (!reader.ReadHeader(header)) return true;
    table.names = header.names;
    table.dialect = header.dialect;
    table.header_line = header.line;
    RecordBatch batch;
    while (reader.ReadRecord(batch)) {
      const std::size_t r = batch.size() - 1;
      std::vector<std::string> row;
      for (std::size_t c = 0; c < batch.cells(r); ++c) row.emplace_back(batch.cell(r, c));
      table.rows.push_back(std::move(row));
      table.lines.push_back(batch.line(r));
      if (batch.size() > 64) batch.Clear();
    }
  } catch (const TableError& e) {
    line = e.line();
    reason = e.what();
    return false;
  }
  return true;
}

// As the commands write a CSV output: the passed-through cells, then the
// columns they add (one here), comma-separated.
std::string Written(const Table& t) {
  std::string out;
  auto row = [&](const std::vector<std::string>& cells) {
    for (const std::string& cell : cells) {
      qxem::cli::AppendCsvCell(out, cell);
      out.push_back(',');
    }
    out += "HCP10f6400h0\n";
  };
  row(t.names);
  for (const auto& r : t.rows) row(r);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Delimiter delimiter = kChoices[data[0] % 5];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Table table;
  std::size_t line = 0;
  std::string reason;
  if (!Read(text, delimiter, table, line, reason)) {
    qxem::fuzz::RequireAtLine(line, reason, text);
    return 0;
  }
  if (table.names.empty() && table.rows.empty()) return 0;
  const std::size_t lines = qxem::fuzz::LineCount(text);
  QX_REQUIRE(table.header_line >= 1 && table.header_line <= lines, Shown(text));
  std::size_t last = table.header_line;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    QX_REQUIRE(table.lines[r] > last && table.lines[r] <= lines, Shown(text));
    last = table.lines[r];
    for (const std::string& cell : table.rows[r]) {
      const ParsedNumber n = ParseNumberCell(cell, table.dialect.decimal_comma);
      QX_REQUIRE(n.fault != NumberFault::kNone || std::isfinite(n.value), Shown(cell));
    }
  }
  // The commands' own output, read as they read it (the dialect told
  // from its header), holds the same cells.
  const std::string written = Written(table);
  Table again;
  QX_REQUIRE(Read(written, Delimiter::kDetect, again, line, reason),
             "line " + std::to_string(line) + ": " + reason + " reading " + Shown(written) + " from " + Shown(text));
  QX_REQUIRE(again.dialect.delimiter == Delimiter::kComma && again.rows.size() == table.rows.size(),
             Shown(written) + " from " + Shown(text));
  auto same = [](const std::vector<std::string>& cells, const std::vector<std::string>& back) {
    if (back.size() != cells.size() + 1 || back.back() != "HCP10f6400h0") return false;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (back[i] != cells[i]) return false;
    }
    return true;
  };
  QX_REQUIRE(same(table.names, again.names), Shown(written) + " from " + Shown(text));
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    QX_REQUIRE(same(table.rows[r], again.rows[r]), "row " + std::to_string(r) + " of " + Shown(written));
  }
  return 0;
}
