/*
 * Reads a CSV survey as the source of a cleaning run and writes the run's CSV rows and its log of
 * changes. CsvSurveySource must be opened before records are read, and opening it again starts a
 * new pass from the top of the same path, which is why standard input is first copied to a file.
 * CsvSurveySink gathers its text in a buffer that must be flushed before the output is committed.
 * PlacedSurvey joins such a source and sink to write a temporary copy, while ReadPolygon uses the
 * source alone.
 */
#include "cli/survey_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "cli/clean_command.h"
#include "cli/errors.h"
#include "cli/number_format.h"
#include "cli/table_writer.h"
#include "qxem/survey/number_cell.h"

namespace qxem::cli {

std::string FullColumnName(const std::string& column, const survey::CoilRules& rules) {
  if (!survey::IsCoilColumnName(column)) return column;
  const auto [name, reading] = survey::SplitReadingSuffix(column);
  auto coil = survey::ParseCoilName(name, rules);
  if (!coil) return column;
  return CoilName(*coil) + std::string(survey::ReadingSuffix(reading));
}

CsvSurveySource::CsvSurveySource(std::string path, SurveyReading reading)
    : path_(std::move(path)), reading_(std::move(reading)) {
  if (!path_.empty() && path_ != "-") {
    name_ = path_;
    return;
  }
  name_ = "<stdin>";
  const char* dir = std::getenv("TMPDIR");
  // mkstemp replaces the X's in place, so afterwards spool_ holds the real name, the one the
  // destructor unlinks.
  spool_ = std::string(dir && *dir ? dir : "/tmp") + "/qxem-clean-XXXXXX";
  const int fd = ::mkstemp(spool_.data());
  if (fd < 0) ThrowIoError(spool_, errno);
  InputFile in("-");
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const std::size_t n = in.Read(buffer.data(), buffer.size());
    if (n == 0) break;
    std::size_t done = 0;
    // write may take fewer bytes than it is offered: if 40000 of 65536 are taken, the next call
    // offers the other 25536. An interrupted call is repeated with nothing counted.
    while (done < n) {
      const ssize_t w = ::write(fd, buffer.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int err = errno;
        ::close(fd);
        ThrowIoError(spool_, err);
      }
      done += static_cast<std::size_t>(w);
    }
  }
  ::close(fd);
  path_ = spool_;
}

CsvSurveySource::~CsvSurveySource() {
  // The CSV reader was built on the byte reader and that one on the file, so they are released
  // from the top down; Open resets them in the same order before it builds new ones.
  csv_.reset();
  bytes_.reset();
  input_.reset();
  if (!spool_.empty()) ::unlink(spool_.c_str());
}

void CsvSurveySource::Open(std::vector<std::string>& comments, std::vector<std::string>& names) {
  csv_.reset();
  bytes_.reset();
  input_ = std::make_unique<InputFile>(path_);
  bytes_ = std::make_unique<survey::ByteReader>(*input_);
  csv_ = std::make_unique<CsvReader>(*bytes_, name_, reading_.delimiter, reading_.delimiter_option);
  survey::TableHeader header;
  if (!csv_->ReadHeader(header)) throw InputError(Located(name_, 1, "empty file: no header"));
  decimal_comma_ = header.dialect.decimal_comma;
  header_line_ = header.line;
  comments.clear();
  for (const std::string& c : header.comments) comments.push_back("#" + c);
  names = std::move(header.names);
  // Renames are applied before the coil check, so an instrument's own name mapped to a coil name
  // is checked and completed below like the others.
  if (!reading_.renames.empty()) {
    if (auto e = survey::ApplyRenames(reading_.renames, names)) {
      throw InputError(Located(name_, header.line, reading_.rename_option + ": " + e->message));
    }
  }
  if (reading_.keep_names) return;
  // Every coil column must name a coil the inversion can take; one the
  // rules completed is written by its full name.
  for (std::string& column : names) {
    if (!survey::IsCoilColumnName(column)) continue;
    const auto [coil, reading] = survey::SplitReadingSuffix(column);
    auto parsed = survey::ParseCoilColumn(column, coil, reading_.rules, "a coil column");
    if (!parsed) throw InputError(Located(name_, header.line, parsed.error().message));
    column = FullColumnName(column, reading_.rules);
  }
}

bool CsvSurveySource::Next(std::vector<std::string_view>& cells, std::size_t& line) {
  // The views given out point into record_, so they hold only until the next call clears it.
  record_.Clear();
  if (!csv_->ReadRecord(record_)) return false;
  cells.resize(record_.cells(0));
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = record_.cell(0, i);
  line = record_.line(0);
  return true;
}

bool CsvSurveySource::ReadChunk(survey::RecordChunk& chunk, std::size_t max_records) {
  return csv_->ReadChunk(chunk, max_records);
}

// Open must have run, as the split uses the dialect of the current pass's reader. The cells go
// into the caller's batch, not into record_.
void CsvSurveySource::SplitChunk(const survey::RecordChunk& chunk, survey::RecordBatch& batch) const {
  csv_->ParseChunk(chunk, batch);
}

void CsvSurveySink::Header(const std::vector<std::string>& comments, const std::vector<std::string>& names) {
  if (same_lines_) {
    for (; line_ + comments.size() < header_line_; ++line_) buffer_.push_back('\n');
  }
  for (const std::string& c : comments) {
    buffer_.append(c);
    buffer_.push_back('\n');
  }
  line_ += comments.size() + 1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) buffer_.push_back(',');
    AppendCsvCell(buffer_, names[i]);
  }
  buffer_.push_back('\n');
}

void CsvSurveySink::Row(const std::vector<std::string_view>& cells, std::size_t file_line) {
  if (same_lines_) {
    for (; line_ < file_line; ++line_) buffer_.push_back('\n');
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) buffer_.push_back(',');
    AppendCsvCell(buffer_, cells[i]);
    // A quoted cell may hold line ends of its own; left uncounted, they would make the rows after
    // it be padded too far down.
    if (same_lines_) line_ += static_cast<std::size_t>(std::count(cells[i].begin(), cells[i].end(), '\n'));
  }
  buffer_.push_back('\n');
  ++line_;
  if (buffer_.size() >= (1 << 16)) Flush();
}

namespace {

// Whether AppendCsvCell writes cell as it is, told at a glance: none of
// the bytes that may make it quote a cell (conservatively, any of them
// anywhere, a space, '#' or a byte-order mark's first byte at the start,
// a space at the end).
bool PlainCell(std::string_view cell) {
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view(",\";\t\r\n")) t[c] = true;
    return t;
  }();
  if (cell.empty()) return true;
  const auto front = static_cast<unsigned char>(cell.front());
  if (front == ' ' || front == '#' || front == 0xEF || cell.back() == ' ') return false;
  for (char c : cell) {
    if (kSpecial[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace

// Touches no member: the text goes to the caller's string and reaches the output through
// WriteRows. A false from PlainCell costs only time, since AppendCsvCell then decides about the
// quotes.
void CsvSurveySink::FormatRow(std::string& text, const std::vector<std::string_view>& cells) const {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) text.push_back(',');
    if (PlainCell(cells[i])) {
      text.append(cells[i]);
    } else {
      AppendCsvCell(text, cells[i]);
    }
  }
  text.push_back('\n');
}

void CsvSurveySink::WriteRows(std::string_view text) {
  // Text that would bring the buffer to 65536 bytes goes straight to the output, but only after
  // the flush, or it would overtake earlier rows. With 60000 bytes waiting, 6000 more take this
  // way.
  if (buffer_.size() + text.size() >= (1 << 16)) {
    Flush();
    out_.Write(text);
    return;
  }
  buffer_.append(text);
}

void CsvSurveySink::Flush() {
  out_.Write(buffer_);
  buffer_.clear();
}

CsvLogSink::~CsvLogSink() {
  for (Part& p : parts_) {
    if (p.file) std::fclose(p.file);
  }
}

void CsvLogSink::Add(const clean::LogRow& r) {
  // Grows to the highest step seen, so a step without changes leaves an empty part. The reference
  // below is taken after the resize, which may move the parts.
  if (parts_.size() <= r.step_index) parts_.resize(r.step_index + 1);
  Part& p = parts_[r.step_index];
  std::string& b = p.buffer;
  AppendCsvCell(b, r.step);
  b.push_back(',');
  b.append(std::to_string(r.file_line));
  b.push_back(',');
  AppendCsvCell(b, r.column);
  b.push_back(',');
  // Only NaN differs from itself, so a value that is absent as NaN leaves its cell empty.
  if (r.before == r.before) AppendNumber(b, r.before);
  b.push_back(',');
  if (r.after == r.after) AppendNumber(b, r.after);
  b.push_back(',');
  AppendCsvCell(b, r.reason);
  b.push_back('\n');
  if (b.size() >= (1 << 16)) Spill(p);
}

void CsvLogSink::Finish() {
  out_.Write("step,file_line,column,before,after,reason\n");
  std::vector<char> chunk(1 << 16);
  for (Part& p : parts_) {
    if (p.file) {
      // The rows still in memory are the step's latest, so they join the end of its file before it
      // is read back. The rewind is also what lets the stream turn from writing to reading. A step
      // that never spilled is written from its buffer below.
      Spill(p);
      std::rewind(p.file);
      for (;;) {
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), p.file);
        if (n == 0) break;
        out_.Write(std::string_view(chunk.data(), n));
      }
      if (std::ferror(p.file)) throw IoError("a temporary file of the log: read failed");
    }
    out_.Write(p.buffer);
    p.buffer.clear();
  }
}

void CsvLogSink::Spill(Part& p) {
  // The file is made at the first spill, so a step with less than 64 KiB of rows needs none.
  // tmpfile removes it when it is closed.
  if (!p.file) p.file = std::tmpfile();
  if (!p.file || std::fwrite(p.buffer.data(), 1, p.buffer.size(), p.file) != p.buffer.size()) {
    throw IoError("a temporary file of the log: write failed");
  }
  p.buffer.clear();
}

namespace {

// A fault of placing a copy, "copy:line: reason", as the user's file and
// line; any other as it is.
[[noreturn]] void ThrowPlacingError(const std::string& message, const clean::TableSource& source,
                                    const survey::LineOrigins* origins) {
  const std::string prefix = source.name() + ":";
  if (origins && message.rfind(prefix, 0) == 0) {
    std::size_t line = 0;
    const char* first = message.data() + prefix.size();
    const char* last = message.data() + message.size();
    const auto [end, ec] = std::from_chars(first, last, line);
    if (ec == std::errc() && end != first && std::string_view(end, static_cast<std::size_t>(last - end)).starts_with(": ")) {
      throw InputError(origins->Located(line, std::string(end + 2, last)));
    }
  }
  ThrowCleanError(message, source);
}

}  // namespace

PlacedSurvey::PlacedSurvey(const std::string& path, survey::Delimiter delimiter, const survey::Renames& renames,
                           const survey::LineOrigins* origins)
    : path_(path) {
  // Standard input streams on as it comes: it is not read twice.
  const bool stdin = path.empty() || path == "-";
  name_ = stdin ? "<stdin>" : path;
  // Each early return from here on leaves path_ as it was given and placed_ empty, so placed() is
  // false and the command reads the survey itself.
  if (stdin || (path.size() >= 6 && path.substr(path.size() - 6) == ".jsonl")) return;
  SurveyReading reading;
  reading.delimiter = delimiter;
  reading.renames = renames;
  reading.keep_names = true;
  source_ = std::make_unique<CsvSurveySource>(path, reading);
  std::vector<std::string> comments, names;
  try {
    source_->Open(comments, names);
  } catch (const CommandError&) {
    return;  // not a table this can read: the command's own reader says why
  }
  if (!clean::LayoutOfHeader(names, false).layout.geographic()) return;
  const char* dir = std::getenv("TMPDIR");
  std::string temporary = std::string(dir && *dir ? dir : "/tmp") + "/qxem-placed-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) ThrowIoError(temporary, errno);
  ::close(fd);
  // Set before anything is written: placed_ is a complete member, so its destructor removes the
  // file even if this constructor throws further down.
  placed_.path = temporary;
  {
    OutputFile out(placed_.path);
    CsvSurveySink sink(out, true);
    sink.HeaderOn(source_->header_line());
    clean::CleanOptions options;
    options.write_crs = false;
    options.require_readings = false;
    auto placed = clean::CleanSurvey(*source_, options, sink, nullptr);
    if (!placed) ThrowPlacingError(placed.error().message, *source_, origins);
    if (placed->crs_epsg) crs_ = "EPSG:" + std::to_string(*placed->crs_epsg);
    // The sink may still hold up to 64 KiB of rows, which must reach the output before it is
    // committed. path_ is switched only after that.
    sink.Flush();
    out.Commit();
  }
  path_ = placed_.path;
}

PlacedSurvey::~PlacedSurvey() = default;

PlacedSurvey::Temporary::~Temporary() {
  if (!path.empty()) ::unlink(path.c_str());
}

std::vector<std::pair<double, double>> ReadPolygon(const std::string& path) {
  CsvSurveySource source(path);
  std::vector<std::string> comments, names;
  source.Open(comments, names);
  // names.size() stands for "not found". If several columns match, such as x and easting, the last
  // one is used.
  std::size_t x = names.size(), y = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string lower;
    for (char c : names[i]) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "x" || lower == "easting") x = i;
    if (lower == "y" || lower == "northing") y = i;
  }
  const std::size_t header_line = comments.size() + 1;
  if (x == names.size() || y == names.size()) {
    throw InputError(Located(source.name(), header_line, "a polygon needs x and y columns (or easting and northing)"));
  }
  std::vector<std::pair<double, double>> vertices;
  std::vector<std::string_view> cells;
  std::size_t line = 0;
  while (source.Next(cells, line)) {
    // x and y are indexes into the header, so a shorter record must be refused before its cells
    // are read.
    if (cells.size() != names.size()) {
      throw InputError(Located(source.name(), line, std::to_string(cells.size()) + " cells where the header has " +
                                                        std::to_string(names.size())));
    }
    const auto a = survey::ParseNumberCell(cells[x], source.decimal_comma());
    const auto b = survey::ParseNumberCell(cells[y], source.decimal_comma());
    if (a.fault != survey::NumberFault::kNone || b.fault != survey::NumberFault::kNone) {
      throw InputError(Located(source.name(), line, "a vertex's x and y must be numbers"));
    }
    vertices.emplace_back(a.value, b.value);
  }
  return vertices;
}

}  // namespace qxem::cli
