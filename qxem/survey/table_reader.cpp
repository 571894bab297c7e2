#include "qxem/survey/table_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace qxem::survey {

namespace {

constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};

bool IsBlank(int c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(int c) { return c == '\n' || c == '\r'; }

// Takes the byte-order mark when the input starts with exactly one.
void SkipByteOrderMark(ByteReader& in) {
  // A pipe is read no further than it must be.
  if (in.Peek() != kBom[0]) return;
  const std::string_view head = in.PeekAhead(3);
  if (head.size() == 3 && static_cast<unsigned char>(head[0]) == kBom[0] &&
      static_cast<unsigned char>(head[1]) == kBom[1] && static_cast<unsigned char>(head[2]) == kBom[2]) {
    for (int i = 0; i < 3; ++i) in.Next();
  }
}

// A string read like a ByteReader, for the header line already taken.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}
  int Next() { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : -1; }
  int Peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Takes the rest of a line end that began with c: CR LF is one.
template <typename In>
void EndLine(In& in, int c, std::size_t& line) {
  if (c == '\r' && in.Peek() == '\n') in.Next();
  ++line;
}

// One record into batch; false at the end of the input. line is the line
// the next byte is on, and moves with every line end taken.
template <typename In>
bool ParseRecord(In& in, const Dialect& dialect, std::size_t& line, RecordBatch& batch) {
  const bool blanks = dialect.delimiter == Delimiter::kBlanks;
  const int delimiter = dialect.delimiter == Delimiter::kSemicolon ? ';'
                        : dialect.delimiter == Delimiter::kTab     ? '\t'
                        : dialect.delimiter == Delimiter::kComma   ? ','
                                                                   : -2;
  for (;;) {
    int c = in.Next();
    if (blanks) {
      while (IsBlank(c)) c = in.Next();
    }
    if (c == -1) return false;
    if (IsLineEnd(c)) {
      EndLine(in, c, line);
      continue;
    }
    const std::size_t start = line;
    batch.BeginRecord(start);
    for (;;) {
      // c is the first byte of a cell.
      if (c == '"') {
        for (;;) {
          c = in.Next();
          if (c == -1) {
            batch.DropLastRecord();
            throw TableError(start, "a quoted cell is not closed");
          }
          if (c == '"') {
            if (in.Peek() != '"') break;
            in.Next();
          } else if (c == '\n' || (c == '\r' && in.Peek() != '\n')) {
            ++line;
          }
          batch.Append(static_cast<char>(c));
        }
        c = in.Next();
        if (c != delimiter && !IsLineEnd(c) && c != -1 && !(blanks && IsBlank(c))) {
          batch.DropLastRecord();
          throw TableError(line, "text after the closing quote of a cell");
        }
      } else {
        while (c != -1 && c != delimiter && !IsLineEnd(c) && !(blanks && IsBlank(c))) {
          batch.Append(static_cast<char>(c));
          c = in.Next();
        }
      }
      batch.EndCell();
      if (blanks && IsBlank(c)) {
        while (IsBlank(c)) c = in.Next();
        if (c != -1 && !IsLineEnd(c)) continue;
      } else if (c == delimiter) {
        c = in.Next();
        continue;
      }
      if (c != -1) EndLine(in, c, line);
      batch.EndRecord();
      return true;
    }
  }
}

// Quotes in a line whose delimiter is not known yet: a quote opens a cell
// at the line's start or after a possible delimiter, and a doubled quote
// inside stays inside.
class QuoteScan {
 public:
  // Whether c, which follows previous, lies outside quotes (a quote
  // itself does not).
  bool Outside(char c, char previous) {
    const bool reopen = just_closed_ && c == '"';
    just_closed_ = false;
    if (quoted_) {
      if (c == '"') {
        quoted_ = false;
        just_closed_ = true;
      }
      return false;
    }
    if (reopen || (c == '"' && (previous == ',' || previous == ';' || previous == '\t' || previous == ' '))) {
      quoted_ = true;
      return false;
    }
    return true;
  }
  bool quoted() const { return quoted_; }

 private:
  bool quoted_ = false;
  bool just_closed_ = false;
};

std::string Lower(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()))) s.remove_suffix(1);
  return s;
}

// The CRS of a "crs=EPSG:NNNN" comment; nullopt for another comment.
std::optional<std::string> CommentCrs(std::string_view comment, std::size_t line) {
  comment = Trim(comment);
  const std::size_t eq = comment.find('=');
  if (eq == std::string_view::npos || Lower(Trim(comment.substr(0, eq))) != "crs") return std::nullopt;
  const std::string_view value = Trim(comment.substr(eq + 1));
  const std::string lower = Lower(value);
  const bool digits = value.size() > 5 && value.substr(5).find_first_not_of("0123456789") == std::string_view::npos;
  if (lower.rfind("epsg:", 0) != 0 || !digits || value.size() > 15) {
    throw TableError(line, "crs: \"" + std::string(value) + "\" is not EPSG:NNNN");
  }
  return "EPSG:" + std::string(value.substr(5));
}

}  // namespace

Expected<Delimiter> ParseDelimiter(std::string_view name) {
  const std::string n = Lower(name);
  if (n == "comma" || n == ",") return Delimiter::kComma;
  if (n == "semicolon" || n == ";") return Delimiter::kSemicolon;
  if (n == "tab" || n == "\t") return Delimiter::kTab;
  if (n == "blanks" || n == "space" || n == "spaces" || n == " ") return Delimiter::kBlanks;
  return Error{"\"" + std::string(name) + "\" is not comma, semicolon, tab or blanks"};
}

std::string_view DelimiterName(Delimiter delimiter) {
  switch (delimiter) {
    case Delimiter::kDetect: return "detect";
    case Delimiter::kComma: return "comma";
    case Delimiter::kSemicolon: return "semicolon";
    case Delimiter::kTab: return "tab";
    case Delimiter::kBlanks: return "blanks";
  }
  return "?";
}

Expected<Dialect> DetectDialect(std::string_view header_line, std::string_view delimiter_option) {
  std::size_t commas = 0, semicolons = 0, tabs = 0;
  bool blank_between = false, seen_text = false, blank_after_text = false;
  QuoteScan quotes;
  char previous = ',';
  for (char c : header_line) {
    const bool outside = quotes.Outside(c, previous);
    if (outside && c == ',') {
      ++commas;
    } else if (outside && c == ';') {
      ++semicolons;
    } else if (outside && c == '\t') {
      ++tabs;
    }
    if (outside && IsBlank(c)) {
      blank_after_text = seen_text;
    } else {
      if (blank_after_text) blank_between = true;
      seen_text = true;
    }
    previous = c;
  }
  Dialect d;
  const int kinds = (commas > 0) + (semicolons > 0) + (tabs > 0);
  if (kinds > 1) {
    std::string found;
    auto add = [&](std::size_t n, const char* what) {
      if (n == 0) return;
      if (!found.empty()) found += " and ";
      found += what;
    };
    add(commas, "commas");
    add(semicolons, "semicolons");
    add(tabs, "tabs");
    return Error{"the header line has " + found +
                 " between its names, so which one separates the columns is not clear: give " + std::string(delimiter_option)};
  }
  if (semicolons > 0) {
    d.delimiter = Delimiter::kSemicolon;
    d.decimal_comma = true;
  } else if (tabs > 0) {
    d.delimiter = Delimiter::kTab;
  } else if (commas > 0 || !blank_between) {
    d.delimiter = Delimiter::kComma;
  } else {
    d.delimiter = Delimiter::kBlanks;
  }
  return d;
}

bool TableReader::ReadHeader(TableHeader& header) {
  header = TableHeader{};
  SkipByteOrderMark(in_);
  std::string text;
  for (;;) {
    int c = in_.Peek();
    if (c == -1) return false;
    if (IsLineEnd(c) || IsBlank(c)) {
      // A line of blanks only is blank; any other starts the header.
      text.clear();
      while (IsBlank(in_.Peek())) text.push_back(static_cast<char>(in_.Next()));
      c = in_.Peek();
      if (c == -1) return false;
      if (IsLineEnd(c)) {
        EndLine(in_, in_.Next(), line_);
        continue;
      }
      break;
    }
    if (c != '#') break;
    in_.Next();
    std::string comment;
    while (in_.Peek() != -1 && !IsLineEnd(in_.Peek())) comment.push_back(static_cast<char>(in_.Next()));
    if (auto crs = CommentCrs(comment, line_)) {
      if (header.crs && *header.crs != *crs) {
        throw TableError(line_, "crs: " + *crs + " after " + *header.crs + " on an earlier line");
      }
      header.crs = std::move(crs);
    }
    header.comments.push_back(std::move(comment));
    if (in_.Peek() != -1) EndLine(in_, in_.Next(), line_);
  }
  // The header line's text, up to its end outside quotes.
  header.line = line_;
  std::size_t lines_inside = 0;
  QuoteScan quotes;
  for (;;) {
    const int c = in_.Peek();
    if (c == -1) break;
    const char previous = text.empty() ? ',' : text.back();
    const bool outside = quotes.Outside(static_cast<char>(c), previous);
    if (outside && IsLineEnd(c)) break;
    in_.Next();
    if (!outside && (c == '\n' || (c == '\r' && in_.Peek() != '\n'))) ++lines_inside;
    text.push_back(static_cast<char>(c));
  }
  if (choice_ == Delimiter::kDetect) {
    auto dialect = DetectDialect(text, delimiter_option_);
    if (!dialect) throw TableError(header.line, dialect.error().message);
    dialect_ = *dialect;
  } else {
    dialect_ = Dialect{choice_, choice_ == Delimiter::kSemicolon};
  }
  header.dialect = dialect_;
  TextReader reader(text);
  RecordBatch batch;
  std::size_t line = header.line;
  ParseRecord(reader, dialect_, line, batch);
  line_ = header.line + lines_inside;
  if (in_.Peek() != -1) EndLine(in_, in_.Next(), line_);
  for (std::size_t i = 0; i < batch.cells(0); ++i) header.names.emplace_back(batch.cell(0, i));
  return true;
}

bool TableReader::ReadRecord(RecordBatch& batch) { return ParseRecord(in_, dialect_, line_, batch); }

namespace {

// The lines text moves on by: each LF, and each CR not before an LF.
std::size_t LineEnds(std::string_view text) {
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  for (const char* p = text.data(), *e = text.data() + text.size();
       (p = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(e - p)))) != nullptr; ++p) {
    if (p + 1 == e || p[1] != '\n') ++lines;
  }
  return lines;
}

// Where the records of text end, scanned as ParseRecord reads them but
// without keeping their cells: a quote-free line at memchr's pace, a line
// with a quote byte by byte.
class RecordScan {
 public:
  enum class Result { kRecord, kEnd, kMore, kFault };

  // has_cr, has_quote: whether text holds a CR, a quote at all.
  RecordScan(std::string_view text, bool ended, const Dialect& dialect, bool has_cr, bool has_quote)
      : text_(text), ended_(ended), blanks_(dialect.delimiter == Delimiter::kBlanks),
        delimiter_(dialect.delimiter == Delimiter::kSemicolon ? ';'
                   : dialect.delimiter == Delimiter::kTab     ? '\t'
                   : dialect.delimiter == Delimiter::kComma   ? ','
                                                              : -2),
        has_cr_(has_cr),
        has_quote_(has_quote) {}

  // From p, a record boundary: the end of the next record in end (kRecord),
  // none but blank lines (kEnd), the text too short to tell (kMore), or a
  // fault in the record (kFault); lines, the line ends up to end.
  Result Next(std::size_t p, std::size_t& end, std::size_t& lines) const {
    const std::size_t n = text_.size();
    lines = 0;
    for (;;) {
      if (blanks_) {
        while (p < n && IsBlank(text_[p])) ++p;
      }
      if (p == n) return ended_ ? Result::kEnd : Result::kMore;
      if (!IsLineEnd(text_[p])) break;
      if (text_[p] == '\r' && p + 1 == n && !ended_) return Result::kMore;
      p += text_[p] == '\r' && p + 1 < n && text_[p + 1] == '\n' ? 2 : 1;
      ++lines;
    }
    const std::size_t line_end = LineEnd(p);
    if (line_end == n && !ended_) return Result::kMore;
    if (!has_quote_ || std::memchr(text_.data() + p, '"', line_end - p) == nullptr) {
      const Result r = AfterLineEnd(line_end, end);
      if (line_end < n) ++lines;
      return r;
    }
    const Result r = Quoted(p, end);
    if (r == Result::kRecord) lines += LineEnds(text_.substr(p, end - p));
    return r;
  }

 private:
  std::size_t LineEnd(std::size_t p) const {
    const char* begin = text_.data() + p;
    const std::size_t left = text_.size() - p;
    const char* lf = static_cast<const char*>(std::memchr(begin, '\n', left));
    std::size_t at = lf ? static_cast<std::size_t>(lf - text_.data()) : text_.size();
    if (has_cr_) {
      const char* cr = static_cast<const char*>(std::memchr(begin, '\r', (lf ? at : text_.size()) - p));
      if (cr) at = static_cast<std::size_t>(cr - text_.data());
    }
    return at;
  }

  // The record ends with the line end at p (or the end of the input).
  Result AfterLineEnd(std::size_t p, std::size_t& end) const {
    const std::size_t n = text_.size();
    if (p < n && text_[p] == '\r') {
      if (p + 1 == n && !ended_) return Result::kMore;
      if (p + 1 < n && text_[p + 1] == '\n') ++p;
    }
    end = std::min(p + 1, n);
    return Result::kRecord;
  }

  int At(std::size_t p) const { return p < text_.size() ? static_cast<unsigned char>(text_[p]) : -1; }

  // A record with a quote in its first line, byte by byte as ParseRecord.
  Result Quoted(std::size_t p, std::size_t& end) const {
    const std::size_t n = text_.size();
    int c = At(p);
    for (;;) {
      if (c == '"') {
        for (;;) {
          ++p;
          if (p >= n) return ended_ ? Result::kFault : Result::kMore;
          if (text_[p] == '"') {
            if (p + 1 == n && !ended_) return Result::kMore;
            if (At(p + 1) != '"') break;
            ++p;
          }
        }
        c = At(++p);
        if (c != delimiter_ && !IsLineEnd(c) && c != -1 && !(blanks_ && IsBlank(c))) return Result::kFault;
      } else {
        while (c != -1 && c != delimiter_ && !IsLineEnd(c) && !(blanks_ && IsBlank(c))) c = At(++p);
      }
      if (blanks_ && IsBlank(c)) {
        while (IsBlank(c)) c = At(++p);
        if (c != -1 && !IsLineEnd(c)) continue;
      } else if (c == delimiter_) {
        c = At(++p);
        continue;
      }
      if (c == -1) {
        if (!ended_) return Result::kMore;
        end = n;
        return Result::kRecord;
      }
      return AfterLineEnd(p, end);
    }
  }

  std::string_view text_;
  bool ended_;
  bool blanks_;
  int delimiter_;
  bool has_cr_;
  bool has_quote_;
};

}  // namespace

bool TableReader::ReadChunk(RecordChunk& chunk, std::size_t max_records) {
  chunk.text.clear();
  chunk.first_line = line_;
  if (faulty_) return false;
  constexpr std::size_t kRead = 1 << 16;
  std::size_t p = 0, records = 0, lines = 0;
  bool any = false;
  auto has = [&](char c, std::size_t from) {
    return std::memchr(pending_.data() + from, c, pending_.size() - from) != nullptr;
  };
  bool has_cr = has('\r', 0), has_quote = has('"', 0);
  while (records < max_records) {
    const RecordScan scan(pending_, ended_, dialect_, has_cr, has_quote);
    std::size_t end = 0, record_lines = 0;
    const RecordScan::Result r = scan.Next(p, end, record_lines);
    if (r == RecordScan::Result::kMore) {
      const std::size_t old = pending_.size();
      if (in_.ReadBytes(pending_, kRead) == 0) ended_ = true;
      has_cr = has_cr || has('\r', old);
      has_quote = has_quote || has('"', old);
      continue;
    }
    if (r == RecordScan::Result::kEnd) {
      // Blank lines at the end: they move the line count alone.
      if (!any) {
        line_ += LineEnds(pending_);
        pending_.clear();
        return false;
      }
      break;
    }
    if (r == RecordScan::Result::kFault) {
      // ParseChunk finds the fault in the rest, and reading ends there.
      lines += LineEnds(std::string_view(pending_).substr(p));
      p = pending_.size();
      faulty_ = true;
      any = true;
      break;
    }
    p = end;
    lines += record_lines;
    ++records;
    any = true;
  }
  // The chunk takes the buffer, and the text after its records stays.
  std::swap(chunk.text, pending_);
  pending_.assign(chunk.text, p);
  chunk.text.resize(p);
  line_ += lines;
  return true;
}

namespace {

// The records of text without a quote, cut at one delimiter byte: each
// cell's bytes taken at once, as ParseRecord takes them one by one.
void SplitUnquoted(std::string_view text, char delimiter, std::size_t line, RecordBatch& batch) {
  const char* p = text.data();
  const char* const e = p + text.size();
  auto line_end = [&](const char* q) { return q + (*q == '\r' && q + 1 < e && q[1] == '\n' ? 2 : 1); };
  while (p < e) {
    if (IsLineEnd(*p)) {
      p = line_end(p);
      ++line;
      continue;
    }
    batch.BeginRecord(line);
    for (;;) {
      const char* q = p;
      while (q < e && *q != delimiter && !IsLineEnd(*q)) ++q;
      batch.Append(std::string_view(p, static_cast<std::size_t>(q - p)));
      batch.EndCell();
      if (q < e && *q == delimiter) {
        p = q + 1;
        continue;
      }
      if (q < e) {
        q = line_end(q);
        ++line;
      }
      p = q;
      break;
    }
    batch.EndRecord();
  }
}

}  // namespace

void ParseChunk(const RecordChunk& chunk, const Dialect& dialect, RecordBatch& batch) {
  const char delimiter = dialect.delimiter == Delimiter::kSemicolon ? ';'
                         : dialect.delimiter == Delimiter::kTab     ? '\t'
                         : dialect.delimiter == Delimiter::kComma   ? ','
                                                                    : '\0';
  if (delimiter != '\0' && std::memchr(chunk.text.data(), '"', chunk.text.size()) == nullptr) {
    SplitUnquoted(chunk.text, delimiter, chunk.first_line, batch);
    return;
  }
  TextReader reader(chunk.text);
  std::size_t line = chunk.first_line;
  while (ParseRecord(reader, dialect, line, batch)) {
  }
}

bool JsonLineReader::ReadLine(RecordBatch& batch) {
  if (!started_) {
    SkipByteOrderMark(in_);
    started_ = true;
  }
  for (;;) {
    int c = in_.Next();
    if (c == -1) return false;
    const std::size_t start = line_;
    text_.clear();
    bool blank = true;
    while (c != -1 && c != '\n') {
      if (c != ' ' && c != '\t' && c != '\r') blank = false;
      text_.push_back(static_cast<char>(c));
      c = in_.Next();
    }
    if (c == '\n') ++line_;
    if (blank) continue;
    if (text_.back() == '\r') text_.pop_back();
    batch.BeginRecord(start);
    batch.Append(text_);
    batch.EndCell();
    batch.EndRecord();
    return true;
  }
}

bool StartsAsJsonLines(ByteReader& in) {
  // Byte by byte, so that a pipe is read no further than it must be; a
  // file of blank lines longer than this is not JSON Lines.
  constexpr std::size_t kLongest = 1 << 16;
  std::size_t i = 0;
  if (in.Peek() == kBom[0]) {
    const std::string_view head = in.PeekAhead(3);
    if (head.size() == 3 && static_cast<unsigned char>(head[1]) == kBom[1] &&
        static_cast<unsigned char>(head[2]) == kBom[2]) {
      i = 3;
    }
  }
  for (; i < kLongest; ++i) {
    const std::string_view head = in.PeekAhead(i + 1);
    if (head.size() <= i) return false;
    if (!IsBlank(head[i]) && !IsLineEnd(head[i])) return head[i] == '{';
  }
  return false;
}

}  // namespace qxem::survey
