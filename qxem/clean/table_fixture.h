// Tests' survey tables as text: a source over CSV without quoting (cells
// split at commas, "#" lines before the header are comments), a sink and a
// log that collect text, and a run of the steps over them.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qxem/clean/survey_run.h"
#include "qxem/number_text.h"

namespace qxem::clean::testing {

// Keeps the whole survey in memory and serves it record by record through Next, since chunked() is
// not overridden and stays false. The cells passed out are views into row_, so they last only
// until the following Next; a caller that needs a value longer has to copy it.
class TextSource : public TableSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  void Open(std::vector<std::string>& comments, std::vector<std::string>& names) override {
    // A later pass must see the survey from its first line, so the lines and the position are
    // rebuilt on every call.
    lines_.clear();
    std::istringstream in(text_);
    std::string l;
    while (std::getline(in, l)) lines_.push_back(l);
    next_ = 0;
    comments.clear();
    while (next_ < lines_.size() && !lines_[next_].empty() && lines_[next_][0] == '#') comments.push_back(lines_[next_++]);
    names = Split(lines_.at(next_++));
    ++opened_;
  }
  bool Next(std::vector<std::string_view>& cells, std::size_t& line) override {
    while (next_ < lines_.size() && lines_[next_].empty()) ++next_;
    if (next_ >= lines_.size()) return false;
    row_ = Split(lines_[next_]);
    cells.assign(row_.begin(), row_.end());
    line = ++next_;
    return true;
  }
  std::string name() const override { return "survey.csv"; }
  int opened() const { return opened_; }

 private:
  static std::vector<std::string> Split(const std::string& l) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    // Equality lets a trailing comma yield its empty last cell: "1," gives "1", then start is 2,
    // equal to the size, and an empty cell follows. An empty line likewise gives one empty cell.
    while (start <= l.size()) {
      const std::size_t comma = std::min(l.find(',', start), l.size());
      cells.push_back(l.substr(start, comma - start));
      start = comma + 1;
    }
    return cells;
  }
  std::string text_;
  std::vector<std::string> lines_;
  std::vector<std::string> row_;
  std::size_t next_ = 0;
  int opened_ = 0;
};

class TextSink : public TableSink {
 public:
  void Header(const std::vector<std::string>& comments, const std::vector<std::string>& names) override {
    for (const auto& c : comments) text += c + "\n";
    Row({names.begin(), names.end()}, 0);
  }
  void Row(const std::vector<std::string_view>& cells, std::size_t) override {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) text += ",";
      text += cells[i];
    }
    text += "\n";
  }
  std::string text;
};

// "step|file_line|column|before|after|reason" per row, step by step.
class TextLog : public LogSink {
 public:
  void Add(const LogRow& r) override {
    // NaN is unequal to itself; it marks a missing reading here and is written as an empty field.
    auto num = [](double v) { return v == v ? ShortestText(v) : std::string(); };
    // Rows are kept per step so that rows() lists them step by step, however the rows of different
    // steps interleave as they arrive.
    if (by_step_.size() <= r.step_index) by_step_.resize(r.step_index + 1);
    by_step_[r.step_index].push_back(std::string(r.step) + "|" + std::to_string(r.file_line) + "|" +
                                     std::string(r.column) + "|" + num(r.before) + "|" + num(r.after) + "|" +
                                     std::string(r.reason));
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> all;
    for (const auto& step : by_step_) all.insert(all.end(), step.begin(), step.end());
    return all;
  }

 private:
  std::vector<std::vector<std::string>> by_step_;
};

struct Cleaned {
  std::string text;
  std::vector<std::string> log;
  CleanSummary summary;
  std::string error;
};

inline Cleaned Clean(const std::string& csv, CleanOptions options) {
  TextSource source(csv);
  TextSink sink;
  TextLog log;
  Cleaned c;
  auto s = CleanSurvey(source, options, sink, &log);
  // A failed run returns the message alone: text, log and summary keep their empty defaults even
  // if the sink or the log had already taken rows.
  if (!s) {
    c.error = s.error().message;
    return c;
  }
  c.text = sink.text;
  c.log = log.rows();
  c.summary = *s;
  return c;
}

inline CleanOptions Steps(std::vector<StepRequest> steps) {
  CleanOptions o;
  o.steps = std::move(steps);
  return o;
}

// The same run whatever the block size and the threads: checked by every
// step's tests.
inline Cleaned CleanInBlocks(const std::string& csv, const CleanOptions& options) {
  Cleaned whole = Clean(csv, options);
  // Blocks this small put boundaries between neighbouring stations, where a step that depends on
  // the block size would show it. The summary is not compared.
  for (std::size_t block : {1, 2, 3, 7}) {
    for (unsigned threads : {0u, 1u}) {
      CleanOptions o = options;
      o.block_stations = block;
      o.threads = threads;
      const Cleaned part = Clean(csv, o);
      EXPECT_EQ(part.text, whole.text) << "blocks of " << block << ", " << threads << " threads";
      EXPECT_EQ(part.log, whole.log) << "blocks of " << block << ", " << threads << " threads";
      EXPECT_EQ(part.error, whole.error) << "blocks of " << block << ", " << threads << " threads";
    }
  }
  return whole;
}

}  // namespace qxem::clean::testing
