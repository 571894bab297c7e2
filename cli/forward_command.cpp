/*
 * Computes coil readings over each layered model of a CSV or JSON Lines input and writes them,
 * beside the input's other columns or fields, in either format. RunForward settles the coils and
 * the transform, then a ForwardRun reads the header and passes chunks through three stages: Read
 * fills a chunk with records, Work turns them into output text on the worker threads, and Write
 * sends the text out and reports errors. A fault in a row travels inside its chunk and does not
 * stop Work, so Write can decide in input order whether to stop or go on. Header and column names
 * are settled before the chunks start and must not change after.
 */
#include "cli/forward_command.h"

#include <tbb/enumerable_thread_specific.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cli/input_file.h"
#include "cli/json_line.h"
#include "cli/number_format.h"
#include "cli/output_file.h"
#include "cli/pipeline.h"
#include "cli/progress.h"
#include "cli/table_options.h"
#include "cli/table_reader.h"
#include "cli/table_writer.h"
#include "qxem/coil.h"
#include "qxem/forward.h"
#include "qxem/survey/coil_columns.h"
#include "qxem/survey/model_columns.h"
#include "qxem/units.h"

namespace qxem::cli {

namespace {

using survey::BuildEarth;
using survey::ConductivityColumn;
using survey::EarthBuffer;
using survey::GeometryColumn;
using survey::ModelColumns;
using survey::ModelHeader;
using survey::ModelUnits;
using survey::ReadModelHeader;

// A chunk is some tens of kilobytes of input: large enough to keep the
// threads busy, small enough that the chunks in flight stay a few MiB.
constexpr std::size_t kChunkRows = 1024;
// 128 KiB. This and kChunkRows are both handed to ReadBatch as the limits of one chunk.
constexpr std::size_t kChunkBytes = 1 << 17;
// With --keep-going, the first failed rows are also told on standard error.
constexpr std::size_t kToldRowErrors = 10;

// What one pass through the stages carries. Read empties it before filling it, so nothing from an
// earlier use may be relied on.
struct Chunk {
  RecordBatch records;
  std::string out;
  // One entry for each record, failed ones too, so that row_end[r - 1] is where record r's output
  // starts.
  std::vector<std::size_t> row_end;  // end of each record's output in out
  struct RowError {
    // An index within this chunk; Write turns it into a line of the input through records.line.
    std::size_t record;
    std::string reason;
  };
  std::vector<RowError> errors;
  std::exception_ptr fatal;  // what stopped reading after these records
  std::uint64_t bytes = 0;   // input bytes read by the end of this chunk
};

// Buffers for one thread, reused from row to row to save allocations. The string views and
// pointers in them refer to the current row's text and members, so they must not be read once the
// next row has begun.
struct Scratch {
  Workspace workspace;
  std::vector<Response> responses;
  std::vector<JsonMember> members;
  std::vector<JsonValue> conductivity;
  std::vector<JsonValue> geometry;
  std::vector<std::string_view> conductivity_text;
  std::vector<std::string_view> geometry_text;
  std::unordered_set<std::string_view> keys;
  // The passed-through members in the columns' order (scratch of a const pass).
  mutable std::vector<const JsonMember*> by_column;
  EarthBuffer earth;
};

bool IsModelField(std::string_view key) {
  return key == "layer" || key == "depth" || key == "res" || key == "thick";
}

// One run over one input. Work is const and writes only to its chunk and its thread's Scratch, so
// several chunks can be worked on together. Read and Write change members without a lock, so calls
// of the same stage must not overlap, and neither may change a member that another stage reads.
class ForwardRun {
 public:
  ForwardRun(const ForwardOptions& options, Forward forward, survey::Delimiter delimiter)
      : options_(options), forward_(std::move(forward)), delimiter_(delimiter) {
    for (const Coil& coil : forward_.coils()) coil_names_.push_back(CoilName(coil));
  }

  int Run();

 private:
  void ReadHeader();
  void CheckOutputNames();
  std::string CsvHeaderLine() const;
  bool Read(Chunk& chunk);
  void Work(Chunk& chunk, Scratch& scratch) const;
  void Write(Chunk& chunk);

  std::optional<std::string> Row(const Chunk& chunk, std::size_t r, Scratch& s, std::string& out) const;
  std::optional<std::string> CsvModel(const Chunk& chunk, std::size_t r, Scratch& s) const;
  std::optional<std::string> JsonModel(Scratch& s) const;
  void PassCsvCells(const Chunk& chunk, std::size_t r, std::string& out) const;
  std::optional<std::string> PassJsonMembers(const Scratch& s, std::string& out) const;
  void AppendReadings(const Scratch& s, std::string& out) const;
  void AppendFailedRow(const Chunk& chunk, std::size_t r, const Scratch& s, const std::string& reason,
                       std::string& out) const;

  // A reference, not a copy: the caller's options must live until Run returns.
  const ForwardOptions& options_;
  Forward forward_;
  survey::Delimiter delimiter_;
  TableFormat in_format_ = TableFormat::kCsv;
  TableFormat out_format_ = TableFormat::kCsv;
  std::vector<std::string> coil_names_;

  std::unique_ptr<InputFile> input_;
  std::unique_ptr<survey::ByteReader> bytes_;
  std::unique_ptr<CsvReader> csv_;
  std::unique_ptr<LineReader> lines_;
  RecordBatch pending_;  // a first JSON line read ahead for the CSV header
  bool reading_done_ = false;

  std::vector<std::string> header_;  // CSV input
  ModelColumns columns_;
  std::vector<std::string> pass_names_;  // the output's passed-through columns (CSV output)
  // This set and pass_index_ hold views into the strings of pass_names_, so pass_names_ must not
  // grow or change once CheckOutputNames has filled them.
  std::unordered_set<std::string_view> pass_set_;  // the same, to look up
  std::unordered_map<std::string_view, std::size_t> pass_index_;  // a name's place among them
  std::size_t header_line_ = 1;
  std::optional<std::string> crs_;  // the survey's "# crs=" line, passed on with its x,y

  std::unique_ptr<OutputFile> output_;
  std::unique_ptr<Progress> progress_;
  std::uint64_t rows_done_ = 0;
  std::uint64_t rows_failed_ = 0;
  bool rows_on_terminal_ = false;
};

// Sets up the reader for the input format and fills pass_names_, the columns the output repeats.
// It needs both formats decided beforehand. A CSV header that names no usable model ends the run
// here, while a bad model in a JSON line is a row's fault and is found later.
void ForwardRun::ReadHeader() {
  const std::string& file = input_->name();
  if (in_format_ == TableFormat::kCsv) {
    csv_ = std::make_unique<CsvReader>(*bytes_, file, delimiter_);
    survey::TableHeader table;
    if (!csv_->ReadHeader(table)) throw InputError(Located(file, 1, "empty file: no header"));
    header_ = std::move(table.names);
    header_line_ = table.line;
    crs_ = std::move(table.crs);
    ModelHeader header = ReadModelHeader(header_);
    if (!header.columns) throw InputError(Located(file, header_line_, header.fault));
    columns_ = std::move(*header.columns);
    for (std::size_t i : columns_.passthrough) pass_names_.push_back(header_[i]);
    return;
  }
  lines_ = std::make_unique<LineReader>(*bytes_);
  // The line stays in pending_, which Read hands to ReadBatch, so the first model is computed like
  // the others and not lost to the header.
  if (!lines_->ReadLine(pending_)) throw InputError(Located(file, 1, "empty file: no models"));
  header_line_ = pending_.line(0);
  // A CSV output's columns are those of the first record.
  std::vector<JsonMember> members;
  // SplitJsonObject returns a fault, so the negation means success. A malformed first line adds no
  // columns here and is reported as a row when Work comes to it.
  if (out_format_ == TableFormat::kCsv && !SplitJsonObject(pending_.cell(0, 0), members)) {
    for (const JsonMember& m : members) {
      if (!IsModelField(m.key)) pass_names_.push_back(m.key);
    }
  }
}

void ForwardRun::CheckOutputNames() {
  // The header's names turn into JSON keys here, so they must pass the check for field names
  // first.
  if (csv_ && out_format_ == TableFormat::kJsonl) {
    if (auto e = survey::CheckFieldNames(header_)) throw InputError(Located(input_->name(), header_line_, e->message));
  }
  for (std::size_t k = 0; k < pass_names_.size(); ++k) {
    pass_set_.insert(pass_names_[k]);
    // With a repeated name emplace keeps the first place, and the later column of that name stays
    // empty.
    pass_index_.emplace(pass_names_[k], k);
  }
  // The names the run adds itself: a coil named HCP10f6400h0 takes that name, HCP10f6400h0_inph
  // and HCP10f6400h0_quad.
  std::vector<std::string> taken;
  for (const std::string& name : coil_names_) {
    taken.push_back(name);
    taken.push_back(name + "_inph");
    taken.push_back(name + "_quad");
  }
  if (options_.keep_going) taken.emplace_back("error");
  // From JSON Lines to JSON Lines pass_names_ is empty and nothing can clash here; PassJsonMembers
  // checks the fields of each line instead.
  for (const std::string& t : taken) {
    if (pass_set_.count(t) != 0) {
      throw InputError(Located(input_->name(), header_line_,
                               "column " + t + " would clash with an output column of that name"));
    }
  }
}

// The order here, passed columns, then three a coil, then error, must stay the same as in
// AppendReadings and AppendFailedRow, or values land under the wrong names.
std::string ForwardRun::CsvHeaderLine() const {
  std::string line;
  bool first = true;
  auto add = [&](std::string_view name) {
    if (!first) line.push_back(',');
    first = false;
    AppendCsvCell(line, name);
  };
  for (const std::string& name : pass_names_) add(name);
  for (const std::string& name : coil_names_) {
    add(name);
    add(name + "_inph");
    add(name + "_quad");
  }
  if (options_.keep_going) add("error");
  line.push_back('\n');
  return line;
}

bool ForwardRun::Read(Chunk& chunk) {
  chunk.records.Clear();
  chunk.out.clear();
  chunk.row_end.clear();
  chunk.errors.clear();
  chunk.fatal = nullptr;
  if (reading_done_) return false;
  try {
    // The last batch can hold records although ReadBatch reports the end, so the flag only makes
    // the next call return false.
    reading_done_ = !ReadBatch(chunk.records, pending_, csv_.get(), lines_.get(), kChunkRows,
                               kChunkBytes);
  } catch (const CommandError&) {
    // Kept rather than thrown, so that the records read before the failure are still computed and
    // written; Write throws it again after them.
    chunk.fatal = std::current_exception();
    reading_done_ = true;
  }
  chunk.bytes = input_->bytes_read();
  // A chunk without records still goes on if it carries an exception, otherwise the failure would
  // be lost and the run would end as if the input were complete.
  return !chunk.records.empty() || chunk.fatal;
}

std::optional<std::string> ForwardRun::CsvModel(const Chunk& chunk, std::size_t r, Scratch& s) const {
  const RecordBatch& b = chunk.records;
  // Checked before a cell is taken by its column index, since a short row has no cell at the later
  // ones.
  if (b.cells(r) != header_.size()) {
    return std::to_string(b.cells(r)) + " cells where the header has " + std::to_string(header_.size());
  }
  s.conductivity_text.clear();
  s.geometry_text.clear();
  // Views are collected in the order of the model's columns, not of the header, so layer columns
  // may stand anywhere in the file.
  for (std::size_t i : columns_.conductivity) s.conductivity_text.push_back(b.cell(r, i));
  for (std::size_t i : columns_.geometry) s.geometry_text.push_back(b.cell(r, i));
  return BuildEarth(columns_.units, s.conductivity_text, s.geometry_text,
                    forward_.transform() == Transform::kSeed, csv_->dialect().decimal_comma, s.earth);
}

// The model of a JSON line already split into s.members.
std::optional<std::string> ForwardRun::JsonModel(Scratch& s) const {
  // Conductivity fields sit at 0 and 2, their geometry fields at 1 and 3, which the choices below
  // rely on. The pointers lead into s.members, which must not change while they are in use.
  const JsonMember* field[4] = {nullptr, nullptr, nullptr, nullptr};  // layer depth res thick
  static constexpr std::string_view kNames[4] = {"layer", "depth", "res", "thick"};
  s.keys.clear();
  for (std::size_t i = 0; i < s.members.size(); ++i) {
    const JsonMember& m = s.members[i];
    // Without this a repeated layer field would silently replace the first, as the loop below
    // keeps the last match.
    if (!s.keys.insert(m.key).second) return "duplicated field " + m.key;
    for (int f = 0; f < 4; ++f) {
      if (m.key == kNames[f]) field[f] = &m;
    }
  }
  if (field[0] && field[2]) return std::string("both layer and res fields: give conductivities or resistivities, not both");
  if (!field[0] && !field[2]) return std::string("missing field layer (or res)");
  const ModelUnits units = field[0] ? ModelUnits::kLayerDepth : ModelUnits::kResThick;
  const JsonMember* cond = field[0] ? field[0] : field[2];
  const JsonMember* geom = field[0] ? field[1] : field[3];
  // The geometry field of the other unit system: thick beside layer, or depth beside res. It is
  // refused rather than ignored, since its numbers would mean something else.
  const JsonMember* wrong = field[0] ? field[3] : field[1];
  if (wrong) {
    return wrong->key + (field[0] ? ": thicknesses go with res, layer with depth"
                                  : ": depths go with layer, res with thick");
  }
  if (cond->value.kind != JsonKind::kArray) return cond->key + ": not an array of numbers";
  SplitJsonArray(cond->value.text, s.conductivity);
  // Emptied by hand because a model without a geometry field never reaches SplitJsonArray, and the
  // row before may have left values. One layer with no depth field then passes the count: 0 + 1
  // equals 1.
  s.geometry.clear();
  if (geom) {
    if (geom->value.kind != JsonKind::kArray) return geom->key + ": not an array of numbers";
    SplitJsonArray(geom->value.text, s.geometry);
  }
  const std::size_t n = s.conductivity.size();
  if (n == 0) return cond->key + ": no layers";
  // The last layer has no bottom, so 3 conductivities need 2 depths. A model of more than
  // kMaxLayers skips this message and goes on to BuildEarth.
  if (n <= kMaxLayers && s.geometry.size() + 1 != n) {
    const std::string geom_name = field[0] ? "depth" : "thick";
    return geom_name + ": " + std::to_string(s.geometry.size()) + " values for a " + std::to_string(n) +
           "-layer model, which needs " + std::to_string(n - 1);
  }
  s.conductivity_text.clear();
  s.geometry_text.clear();
  for (std::size_t k = 0; k < n; ++k) {
    // The kind is tested first, so a string or null in the array is reported under its column's
    // name, such as the second value of layer, and never reaches BuildEarth as text.
    if (s.conductivity[k].kind != JsonKind::kNumber) {
      return ConductivityColumn(units, k) + ": " + std::string(s.conductivity[k].text) + " is not a number";
    }
    s.conductivity_text.push_back(s.conductivity[k].text);
  }
  for (std::size_t k = 0; k < s.geometry.size(); ++k) {
    if (s.geometry[k].kind != JsonKind::kNumber) {
      return GeometryColumn(units, k) + ": " + std::string(s.geometry[k].text) + " is not a number";
    }
    s.geometry_text.push_back(s.geometry[k].text);
  }
  // The false says no decimal comma: JSON numbers are written with a point whatever the CSV
  // dialect.
  return BuildEarth(units, s.conductivity_text, s.geometry_text, forward_.transform() == Transform::kSeed,
                    false, s.earth);
}

void ForwardRun::PassCsvCells(const Chunk& chunk, std::size_t r, std::string& out) const {
  const RecordBatch& b = chunk.records;
  bool first = true;
  for (std::size_t k = 0; k < columns_.passthrough.size(); ++k) {
    const std::size_t i = columns_.passthrough[k];
    // Row calls this before CsvModel has checked the count, and AppendFailedRow calls it for rows
    // that failed that check, so a cell missing from a short row is passed as empty.
    const std::string_view cell = i < b.cells(r) ? b.cell(r, i) : std::string_view();
    if (out_format_ == TableFormat::kCsv) {
      if (k > 0) out.push_back(',');
      AppendCsvCell(out, cell);
    } else {
      if (!first) out.append(", ");
      first = false;
      AppendJsonString(out, header_[i]);
      out.append(": ");
      AppendCsvCellAsJson(out, cell);
    }
  }
}

// The passed-through members of a JSON line, as CSV cells in the columns
// of the first line, or as they are.
std::optional<std::string> ForwardRun::PassJsonMembers(const Scratch& s, std::string& out) const {
  if (out_format_ == TableFormat::kJsonl) {
    bool first = true;
    for (const JsonMember& m : s.members) {
      if (IsModelField(m.key)) continue;
      // Refused for each line, as later lines may have fields that the first did not. The name
      // error is taken only when --keep-going adds that field to the output.
      if (m.key == "readings" || (options_.keep_going && m.key == "error")) {
        return "field " + m.key + " would clash with the output's field of that name";
      }
      if (!first) out.append(", ");
      first = false;
      // Key and value are copied as the input wrote them, so numbers keep their digits and strings
      // their escapes.
      out.append(m.raw_key);
      out.append(": ");
      out.append(m.value.text);
    }
    return std::nullopt;
  }
  // The members in the columns' order: the first line's fields are few
  // enough to sort by, many members stay linear.
  s.by_column.assign(pass_names_.size(), nullptr);
  for (const JsonMember& m : s.members) {
    if (IsModelField(m.key)) continue;
    const auto at = pass_index_.find(m.key);
    // The header line is already written, so a new field has no column to go to; failing the row
    // keeps its value from being dropped unnoticed.
    if (at == pass_index_.end()) {
      return "field " + m.key + " is not among the first line's fields, which make the columns";
    }
    // A repeated field keeps its first value here; JsonModel then fails the row for the repeat.
    if (s.by_column[at->second] == nullptr) s.by_column[at->second] = &m;
  }
  for (std::size_t k = 0; k < pass_names_.size(); ++k) {
    if (k > 0) out.push_back(',');
    // A field this line lacks leaves an empty cell between its commas, which keeps the later cells
    // in their columns.
    if (s.by_column[k] != nullptr) AppendJsonAsCsvCell(out, s.by_column[k]->value);
  }
  return std::nullopt;
}

void ForwardRun::AppendReadings(const Scratch& s, std::string& out) const {
  if (out_format_ == TableFormat::kCsv) {
    // The first reading needs a comma before it only where passed cells stand in front.
    bool first = pass_names_.empty();
    for (const Response& r : s.responses) {
      if (!first) out.push_back(',');
      first = false;
      AppendNumber(out, MilliFromSiemens(r.eca), options_.digits);
      out.push_back(',');
      AppendNumber(out, r.inphase, options_.digits);
      out.push_back(',');
      AppendNumber(out, r.quadrature, options_.digits);
    }
    // A good row ends in an empty error cell, so it has as many cells as a failed one.
    if (options_.keep_going) out.push_back(',');
    out.push_back('\n');
    return;
  }
  out.append("\"readings\": {");
  for (std::size_t c = 0; c < s.responses.size(); ++c) {
    if (c > 0) out.append(", ");
    AppendJsonString(out, coil_names_[c]);
    out.append(": {\"eca\": ");
    AppendNumber(out, MilliFromSiemens(s.responses[c].eca), options_.digits);
    out.append(", \"inph\": ");
    AppendNumber(out, s.responses[c].inphase, options_.digits);
    out.append(", \"quad\": ");
    AppendNumber(out, s.responses[c].quadrature, options_.digits);
    out.push_back('}');
  }
  out.push_back('}');
  if (options_.keep_going) out.append(", \"error\": null");
  out.append("}\n");
}

// Appends one record's whole output, or returns why it could not. On a fault out may already hold
// the opening brace and some passed cells, so the caller must cut it back to its former length, as
// Work does.
std::optional<std::string> ForwardRun::Row(const Chunk& chunk, std::size_t r, Scratch& s,
                                           std::string& out) const {
  std::optional<std::string> fault;
  const bool json_out = out_format_ == TableFormat::kJsonl;
  if (json_out) out.push_back('{');
  // Taken after the opening brace, so the test below sees whether a field was passed and a comma
  // is due before "readings".
  std::size_t pass_start = out.size();
  if (in_format_ == TableFormat::kCsv) {
    PassCsvCells(chunk, r, out);
    fault = CsvModel(chunk, r, s);
  } else {
    if (auto bad = SplitJsonObject(chunk.records.cell(r, 0), s.members)) return bad;
    // Fields are passed before the model is looked at, so when both are at fault the reason given
    // is the field's.
    if ((fault = PassJsonMembers(s, out))) return fault;
    fault = JsonModel(s);
  }
  if (fault) return fault;
  if (json_out && out.size() > pass_start) out.append(", ");
  // One slot a coil, in the order of coil_names_, which AppendReadings and NonFiniteReading rely
  // on to pair each response with its name.
  s.responses.resize(forward_.coils().size());
  if (auto error = forward_.Run(s.earth.view(), s.responses, s.workspace)) return error->message;
  if (auto bad = NonFiniteReading(coil_names_, s.responses)) return bad;
  AppendReadings(s, out);
  return std::nullopt;
}

// Writes a row of the same shape as a good one for a record that failed, used only with
// --keep-going. The passed cells are built again because Work has already cut off what Row wrote.
void ForwardRun::AppendFailedRow(const Chunk& chunk, std::size_t r, const Scratch& s,
                                 const std::string& reason, std::string& out) const {
  std::string pass;
  if (in_format_ == TableFormat::kCsv) {
    PassCsvCells(chunk, r, pass);
  } else if (!s.members.empty() && PassJsonMembers(s, pass)) {
    pass.clear();
  }
  if (out_format_ == TableFormat::kJsonl) {
    out.push_back('{');
    out.append(pass);
    if (!pass.empty()) out.append(", ");
    out.append("\"readings\": null, \"error\": ");
    AppendJsonString(out, reason);
    out.append("}\n");
    return;
  }
  // The same cells as a good row: the passed-through ones (empty when the
  // row could not be read), empty readings, then the reason.
  if (pass.empty() && in_format_ == TableFormat::kJsonl) pass.assign(pass_names_.empty() ? 0 : pass_names_.size() - 1, ',');
  out.append(pass);
  // Six coils give 18 empty cells: 18 commas after passed columns, or 17 when there are none. The
  // comma for the error cell follows.
  for (std::size_t k = 0; k < 3 * coil_names_.size(); ++k) {
    if (k > 0 || !pass_names_.empty()) out.push_back(',');
  }
  out.push_back(',');
  AppendCsvCell(out, reason);
  out.push_back('\n');
}

void ForwardRun::Work(Chunk& chunk, Scratch& s) const {
  for (std::size_t r = 0; r < chunk.records.size(); ++r) {
    const std::size_t start = chunk.out.size();
    // So that AppendFailedRow cannot take fields of the row before for this one's.
    s.members.clear();
    if (auto fault = Row(chunk, r, s, chunk.out)) {
      // Removes whatever Row wrote before it failed, leaving the rows before it untouched.
      chunk.out.resize(start);
      // The error column holds the reason as standard error shows it.
      std::string reason = OneLine(*fault);
      if (options_.keep_going) AppendFailedRow(chunk, r, s, reason, chunk.out);
      chunk.errors.push_back(Chunk::RowError{r, std::move(reason)});
    }
    // Added for failed rows too, or the entries would no longer line up with the record numbers.
    chunk.row_end.push_back(chunk.out.size());
  }
}

// Writes a chunk and settles its errors. Chunks must come in input order, as the first error seen
// here is the one that stops the run, and the counters and progress follow the same order.
void ForwardRun::Write(Chunk& chunk) {
  // A bad row is dealt with before chunk.fatal, since reading stopped only after the chunk's
  // records. If record 3 is the bad one, the output up to row_end[2], records 0 to 2, is still
  // written. The throw leaves Run before its Commit.
  if (!options_.keep_going && !chunk.errors.empty()) {
    const Chunk::RowError& e = chunk.errors.front();
    if (e.record > 0) output_->Write(std::string_view(chunk.out).substr(0, chunk.row_end[e.record - 1]));
    // The rows before a bad one are good: a reader of standard output gets them.
    if (output_->is_stdout()) output_->Flush();
    throw InputError(Located(input_->name(), chunk.records.line(e.record), e.reason));
  }
  // Rows on the progress line's terminal go above it.
  if (rows_on_terminal_) progress_->Finish();
  output_->Write(chunk.out);
  for (const Chunk::RowError& e : chunk.errors) {
    // The count runs over the whole input, not one chunk: failures after the tenth are counted and
    // stay in the error column, but are not printed.
    if (++rows_failed_ <= kToldRowErrors) {
      progress_->Finish();
      const std::string line = Located(input_->name(), chunk.records.line(e.record), e.reason) + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }
  rows_done_ += chunk.records.size();
  // Flushed chunk by chunk, so a program reading standard output gets rows while the run goes on.
  if (output_->is_stdout()) output_->Flush();
  // Last but for the progress line, so the good rows before a read failure are out first.
  if (chunk.fatal) std::rethrow_exception(chunk.fatal);
  progress_->Update(rows_done_, chunk.bytes);
}

// The steps depend on each other: the input format is found from the bytes, the output format can
// follow from it, and the header needs both. The output is opened only after the header and names
// have passed, so a fault there is reported before that.
int ForwardRun::Run() {
  input_ = std::make_unique<InputFile>(options_.models);
  bytes_ = std::make_unique<survey::ByteReader>(*input_);
  in_format_ = InputFormat(options_.models, *bytes_);
  out_format_ = OutputFormat(options_.format, options_.output, in_format_);
  ReadHeader();
  CheckOutputNames();
  output_ = std::make_unique<OutputFile>(options_.output, options_.output_options);
  if (out_format_ == TableFormat::kCsv) {
    // JSON Lines has no comment line: a CRS has no place there.
    if (crs_) output_->Write("# crs=" + *crs_ + "\n");
    output_->Write(CsvHeaderLine());
  }
  progress_ = std::make_unique<Progress>(Progress::ForStderr(input_->size()));
  rows_on_terminal_ = output_->is_stdout() && ::isatty(STDOUT_FILENO) == 1;

  // Each worker thread gets its own Scratch at its first chunk and keeps it, so Work needs no lock
  // around the buffers.
  tbb::enumerable_thread_specific<Scratch> scratch;
  try {
    RunOrdered<Chunk>(
        options_.threads, [&](Chunk& c) { return Read(c); },
        [&](Chunk& c) { Work(c, scratch.local()); }, [&](Chunk& c) { Write(c); });
    // Reached only when no stage threw; an exception goes past it to the handler, which ends the
    // progress line before the error is shown.
    output_->Commit();
  } catch (...) {
    progress_->Finish();
    throw;
  }
  progress_->Finish();
  // Only --keep-going gets here with failed rows, as otherwise Write has thrown. The output is
  // committed by now, and the exit status alone tells a script that some rows hold no readings.
  if (rows_failed_ > 0) {
    std::fprintf(stderr, "qxem forward: %llu of %llu rows failed (see the error column)\n",
                 static_cast<unsigned long long>(rows_failed_), static_cast<unsigned long long>(rows_done_));
    return kExitBadInput;
  }
  return kExitDone;
}

}  // namespace

// Names the first reading that is infinite or NaN, so that such a row fails instead of being
// written. It expects a name for each response, in the same order.
std::optional<std::string> NonFiniteReading(const std::vector<std::string>& coil_names,
                                            const std::vector<Response>& responses) {
  for (std::size_t c = 0; c < responses.size(); ++c) {
    const Response& r = responses[c];
    // The conductivity is tested in mS/m, as it is written, so an overflow in the conversion is
    // caught as well.
    const double values[3] = {MilliFromSiemens(r.eca), r.inphase, r.quadrature};
    static constexpr const char* kTails[3] = {"", "_inph", "_quad"};
    for (int k = 0; k < 3; ++k) {
      if (!std::isfinite(values[k])) {
        return "coil " + coil_names[c] + ": the computed " + coil_names[c] + kTails[k] +
               " is not a finite number; the model lies beyond the range it is computed right in";
      }
    }
  }
  return std::nullopt;
}

// Settles the coil set or throws UsageError. The order counts: names are parsed first, then
// --height is applied, and only then are the coils compared.
std::vector<Coil> ChooseCoils(const ForwardOptions& options) {
  std::vector<Coil> coils;
  // coils_given is set by the parser even when the text is empty, which tells --coils "" from no
  // --coils at all.
  if (options.coils_given || !options.coils.empty()) {
    // An empty list is a mistake (an unset variable, say), not the default.
    if (options.coils.empty()) throw UsageError("--coils: no coil pair given");
    // A name without its frequency takes --frequency's or the instrument's.
    survey::CoilRules rules;
    rules.frequency = options.frequency;
    rules.qx71 = options.instrument_given;
    if (auto e = survey::ValidateCoilRules(rules)) throw UsageError(e->message);
    auto parsed = survey::ParseCoilNames(options.coils, rules);
    if (!parsed) throw UsageError("--coils: " + parsed.error().message);
    coils = std::move(*parsed);
  } else {
    // The default set has its own frequencies, so a lone --frequency would have no effect; it is
    // refused rather than ignored.
    if (options.frequency) throw UsageError("--frequency goes with --coils (the names without a frequency)");
    coils = Qx71Coils();
  }
  if (options.height) {
    // NaN is caught by isfinite; it would slip through both comparisons with a limit.
    if (!std::isfinite(*options.height) || *options.height < 0) {
      throw UsageError("--height: " + FormatNumber(*options.height) + " is not a height (m, 0 or more)");
    }
    if (*options.height > kMaxHeight) {
      throw UsageError("--height: " + FormatNumber(*options.height) + " m is outside 0 to " +
                       FormatNumber(kMaxHeight) + " m, the range the forward model is computed right in");
    }
    // Replaces a height given in a name too: HCP10f6400h0 with --height 1 is computed at 1 m.
    for (Coil& coil : coils) coil.height = *options.height;
  }
  // Each coil names three output columns.
  for (std::size_t i = 0; i < coils.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (coils[i] == coils[j]) throw UsageError("--coils: " + CoilName(coils[i]) + " is given twice");
    }
  }
  return coils;
}

// Checks the options before the input is opened, so a mistake on the command line is told without
// reading a model.
int RunForward(const ForwardOptions& options) {
  const std::vector<Coil> coils = ChooseCoils(options);
  auto transform = ParseTransform(options.transform);
  if (!transform) throw UsageError("--transform: " + transform.error().message);
  auto forward = Forward::Create(coils, *transform);
  if (!forward) throw UsageError(forward.error().message);

  ForwardRun run(options, std::move(*forward), ParseDelimiterOption(options.delimiter));
  return run.Run();
}

void AddForwardCommand(CLI::App& app, CommandResult& result) {
  // Shared with the callback, which runs after this function has returned, while the parser holds
  // pointers into the same fields.
  auto options = std::make_shared<ForwardOptions>();
  CLI::App* sub = app.add_subcommand(
      "forward", "Compute the readings of a coil set over each layered-earth model of a file");
  sub->add_option("MODELS", options->models,
                  "Models: delimited text with a header (comma, semicolon, tab or blanks; layer1..N in mS/m "
                  "with depth1..N-1 in m, or res1..N in ohm-m with thick1..N-1 in m) or JSON Lines; standard "
                  "input when absent or -")
      ->type_name("FILE");
  AddOutputOptions(sub, options->output, options->output_options);
  sub->add_option("--coils", options->coils,
                  "Comma-separated coil pairs <HCP|VCP|PRP><spacing>[f<Hz>][h<height>], e.g. "
                  "HCP10f6400h0,VCP0.71f30000 (a name without f<Hz> needs --frequency or --instrument); " +
                      CoilRangesText())
      ->type_name("LIST")
      ->each([options](const std::string&) { options->coils_given = true; });
  CLI::Option* instrument =
      sub->add_option("--instrument", options->instrument,
                      "A named coil set: qx71 (the default), HCP and VCP at 10 m/6400 Hz, 20 m/1600 Hz and "
                      "40 m/400 Hz; with --coils, the frequency of each name without one")
          ->type_name("NAME")
          ->check(CLI::IsMember({"qx71"}));
  CLI::Option* frequency =
      sub->add_option("--frequency", "With --coils: the frequency (Hz) of each name without one")->type_name("HZ");
  CLI::Option* height = sub->add_option("--height")->description("Height of every coil above the ground (m), 0 to " + FormatNumber(kMaxHeight))->type_name("H");
  sub->add_option("--transform", options->transform, "Hankel transform: accurate (the default) or seed")
      ->check(CLI::IsMember({"accurate", "seed"}));
  AddTableFormatOptions(sub, options->format, options->delimiter);
  AddJobsOption(sub, options->threads);
  sub->add_flag("--keep-going", options->keep_going,
                "Write a row with an error column for a bad model and go on (exit status 2 at the end)");
  sub->add_option("--digits", options->digits, kDigitsHelp)->type_name("N")->check(CLI::Range(1, kMaxDigits));
  sub->callback([options, height, frequency, instrument, &result] {
    // These stay empty when not given, so ChooseCoils can tell no --height from --height 0, which
    // sets the coils to the ground whatever their names say.
    if (height->count() > 0) options->height = NumberOption(height, "--height");
    if (frequency->count() > 0) options->frequency = NumberOption(frequency, "--frequency");
    options->instrument_given = instrument->count() > 0;
    result.status = RunForward(*options);
  });
}

}  // namespace qxem::cli
