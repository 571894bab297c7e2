// The survey reader: a header and a row as wide as a file gets (its time
// must grow in proportion to the width, never with its square), and a long
// file of ordinary rows in each dialect.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "qxem/survey/coil_columns.h"
#include "qxem/survey/table_reader.h"

namespace {

using qxem::survey::ByteReader;
using qxem::survey::RecordBatch;
using qxem::survey::StringSource;
using qxem::survey::TableHeader;
using qxem::survey::TableReader;

// n passed-through columns and one coil column, one row.
std::string WideFile(std::size_t n) {
  // WideFile(2) yields the header "c0,c1,HCP10f6400h0" and the row "1,1,20". Both lines hold n + 1
  // fields and must stay equal in number.
  std::string header, row;
  for (std::size_t i = 0; i < n; ++i) {
    header += "c" + std::to_string(i) + ",";
    row += "1,";
  }
  return header + "HCP10f6400h0\n" + row + "20\n";
}

void BM_WideHeaderAndRow(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::string text = WideFile(n);
  const qxem::survey::CoilRules rules;
  for (auto _ : state) {
    // Source, byte reader and table reader are made anew in each iteration, because reading uses
    // up the input; the text itself is built once, outside the timing.
    StringSource source(text);
    ByteReader bytes(source);
    TableReader reader(bytes);
    TableHeader header;
    reader.ReadHeader(header);
    // Interpreting the column names is timed too, so a cost growing with the square of the width
    // would show here as well as in the parsing.
    auto columns = qxem::survey::ReadSurveyHeader(header.names, rules);
    RecordBatch batch;
    reader.ReadRecord(batch);
    benchmark::DoNotOptimize(columns);
    benchmark::DoNotOptimize(batch.size());
  }
  // Hands the width to the complexity fit requested at registration.
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Runs widths 1000, 10000, 100000 and 1000000 and fits the times to a straight line in n. The fit
// is only reported: a poor one shows as a large RMS and does not fail the run.
BENCHMARK(BM_WideHeaderAndRow)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN);

// 100,000 rows of a survey with position, height and six readings.
std::string LongFile(char delimiter, bool decimal_comma) {
  const char d = delimiter;
  std::string text = std::string("x") + d + "y" + d + "height";
  // The std::string is needed: a char plus a const char* would be pointer arithmetic, not joining.
  for (const char* c : {"HCP10", "VCP10", "HCP20", "VCP20", "HCP40", "VCP40"}) text += d + std::string(c);
  text += "\n";
  for (int i = 0; i < 100000; ++i) {
    // Row 7 with commas begins "7.25,5000.5,0.3,10.125" and ends with "15.125".
    std::string row = std::to_string(i) + ".25" + d + "5000.5" + d + "0.3";
    for (int c = 0; c < 6; ++c) row += d + std::to_string(10 + c) + ".125";
    if (decimal_comma) {
      // Changes every point in the finished row, giving "7,25;5000,5;0,3" and so on. The delimiter
      // must then not be a comma, or fields could not be told apart.
      for (char& ch : row) ch = ch == '.' ? ',' : ch;
    }
    text += row + "\n";
  }
  return text;
}

void BM_LongFile(benchmark::State& state, char delimiter, bool decimal_comma) {
  const std::string text = LongFile(delimiter, decimal_comma);
  for (auto _ : state) {
    StringSource source(text);
    ByteReader bytes(source);
    // The reader is told neither delimiter nor decimal sign, so each dialect is read through the
    // same calls.
    TableReader reader(bytes);
    TableHeader header;
    reader.ReadHeader(header);
    RecordBatch batch;
    std::size_t rows = 0;
    for (;;) {
      batch.Clear();
      bool more = true;
      while (more && batch.size() < 1024) more = reader.ReadRecord(batch);
      rows += batch.size();
      if (!more) break;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // The 100000 repeats the row count in LongFile, and the two must change together.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 100000));
}
BENCHMARK_CAPTURE(BM_LongFile, comma, ',', false);
BENCHMARK_CAPTURE(BM_LongFile, semicolon_decimal_comma, ';', true);
BENCHMARK_CAPTURE(BM_LongFile, tab, '\t', false);
BENCHMARK_CAPTURE(BM_LongFile, blanks, ' ', false);

}  // namespace
