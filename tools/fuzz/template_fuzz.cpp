// The template scanner with any template bytes and any sequence of items,
// in a write to a disk file, the console or the printer, or in a read from
// the console. The scanner alone, driven item by item, either hands out
// valid descriptors or stops with one of the template codes, and agrees with
// a reference reading of the template language on the code, the records and
// the values read; the statement layer then must write exactly those
// records (control sequences and console phase included), or end with the
// failure report of that same code, never anything else.
//
// Input: a first line of mode and items, for a read a second line of typed
// text ('|' ends a typed line), then the template bytes to the end.
//   mode: W (disk file, also the default), C (console), P (printer), R (read)
//   items: i f d c a (integer, 32-bit real, 64-bit real, complex, characters),
//          each optionally followed by a digit that picks its value
//   '<': the read's template length is one shorter (once per '<')
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/api.h"
#include "io/integer_text.h"
#include "io/number_field.h"
#include "io/template_scanner.h"
#include "platform/fake_host.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

using qx::fuzz::Shown;
using qx::io::DataDescriptor;
using qx::io::TemplateScanner;

constexpr std::int32_t kInts[]{
    3, 0, 12, -1, 2147483647, -2147483647, std::numeric_limits<std::int32_t>::min(), 9, 10, -10};
const float kFloats[]{10000.0F,
                      0.0F,
                      2.5F,
                      0.1F,
                      -0.04F,
                      std::numeric_limits<float>::max(),
                      std::bit_cast<float>(0x00000001U),
                      std::numeric_limits<float>::infinity(),
                      std::bit_cast<float>(0xFFC00000U),
                      1234567.5F};
const double kDoubles[]{99.578781,
                        0.0,
                        -0.0063456,
                        1.0E100,
                        -1.0E-100,
                        0.5,
                        std::bit_cast<double>(0xFFF8000000000000),
                        std::nextafter(2.5, 0.0),
                        std::numeric_limits<double>::max(),
                        123456789.0};
constexpr std::string_view kTexts[]{"Y", "",   "RESULTS.TXT", "it's", "a longer text of words",
                                    "N", "  ", "\r\n",        "x",    "0123456789"};
// Read items of kind a: the variable's length.
constexpr std::size_t kLengths[]{1, 72, 0, 3, 5, 10, 2, 126, 4, 8};

enum class Mode { Disk, Console, Printer, Read };
enum class Kind { Int, Float, Double, Chars };

struct Item {
  Kind kind;
  int pick;
};

struct Script {
  Mode mode{Mode::Disk};
  std::vector<Item> items;
  std::size_t shorten{0};
  std::string typed;
  std::string tmpl;
};

Script Parse(std::string_view data) {
  Script s;
  const std::size_t head_end{std::min(data.find('\n'), data.size())};
  const std::string_view head{data.substr(0, head_end)};
  data.remove_prefix(std::min(head_end + 1, data.size()));
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c{head[i]};
    const int pick{
        i + 1 < head.size() && head[i + 1] >= '0' && head[i + 1] <= '9' ? head[i + 1] - '0' : 0};
    switch (c) {
      case 'C':
        s.mode = Mode::Console;
        break;
      case 'P':
        s.mode = Mode::Printer;
        break;
      case 'R':
        s.mode = Mode::Read;
        break;
      case '<':
        ++s.shorten;
        break;
      case 'i':
        s.items.push_back({Kind::Int, pick});
        break;
      case 'f':
        s.items.push_back({Kind::Float, pick});
        break;
      case 'd':
        s.items.push_back({Kind::Double, pick});
        break;
      case 'c':  // a complex item is two 64-bit reals
        s.items.push_back({Kind::Double, pick});
        s.items.push_back({Kind::Double, (pick + 3) % 10});
        break;
      case 'a':
        s.items.push_back({Kind::Chars, pick});
        break;
      default:
        break;
    }
  }
  if (s.mode == Mode::Read) {
    const std::size_t typed_end{std::min(data.find('\n'), data.size())};
    s.typed = std::string{data.substr(0, typed_end)};
    for (char& c : s.typed) {
      if (c == '|') c = '\n';
    }
    data.remove_prefix(std::min(typed_end + 1, data.size()));
  }
  s.tmpl = std::string{data};
  return s;
}

// An upper bound of the work a template can ask for: one pass's elements
// (nX counting n) times every group repeat count. Inputs above the budget
// are left out, as nested repeat counts of 32767 would run for ages.
double Cost(std::string_view tmpl) {
  double product{1.0};
  double pass{1.0};
  bool quoted{false};
  std::int32_t number{-1};
  for (const char c : tmpl) {
    if (quoted) {
      quoted = c != '\'';
      pass += 1.0;
      continue;
    }
    if (c == ' ') continue;
    if (c >= '0' && c <= '9') {
      number = std::min((number < 0 ? 0 : number) * 10 + (c - '0'), 32767);
      continue;
    }
    if (c == '(' && number > 0) product *= number;
    pass += (c == 'X' || c == 'x') && number > 0 ? number : 1.0;
    quoted = c == '\'';
    number = -1;
  }
  return product * pass;
}

// The codes a template can end with: its syntax rules, an item without a
// fitting descriptor, and the integer that no field can show.
const std::set<int> kTemplateCodes{1200, 1205, 1206, 1207, 1208, 1209, 1210, 1213, 1221, 1222,
                                   1223, 1224, 1225, 1226, 1227, 1232, 1241, 1244, 1246, 1275};
// Reads add the integer conversion, the digit text limit and the end of input.
const std::set<int> kReadCodes{1274, 1251, 1298};

struct EndOfInput {};

// A second reading of the template language, written from its rules rather
// than from the scanner: the template is first parsed into a tree of groups
// and elements, a broken rule becoming an error element where scanning
// would meet it (nothing after it can be reached); the statement then walks
// the tree, group repeats unrolled, and at the outermost ")" with items left
// ends the record and walks again from the last group directly inside the
// outermost parentheses that holds a data descriptor (or from the start).
class ReferenceScanner {
 public:
  static constexpr std::uint16_t kNoDescriptor{TemplateScanner::kNoDescriptor};

  ReferenceScanner(std::string_view tmpl, std::optional<std::size_t> length, bool input)
      : text_{tmpl.substr(0, length.value_or(tmpl.size()))}, input_{input} {}

  std::uint16_t Begin() {
    std::size_t at{text_.find_first_not_of(' ')};
    if (at == std::string_view::npos) return 1200;
    if (text_[at] != '(') return 1232;
    at_ = at + 1;
    nodes_.push_back(Node{Node::Group, 1});
    ParseGroup(0, 1);
    for (const std::size_t child : nodes_[0].children) {
      if (nodes_[child].kind == Node::Group && HoldsData(child)) reversion_ = child;
    }
    StartPass(0);
    return 0;
  }

  std::uint16_t Next(qx::io::ScanHandler& h, DataDescriptor& out) { return Walk(h, &out); }
  std::uint16_t Finish(qx::io::ScanHandler& h) { return Walk(h, nullptr); }

 private:
  struct Node {
    enum Kind { Group, Data, Literal, Blanks, RecordEnd, Error } kind;
    std::int32_t count;  // repeat count (Group, Data), blanks, or the error code
    DataDescriptor descriptor{};
    std::string text{};
    std::vector<std::size_t> children{};
  };
  struct Frame {
    std::size_t node;
    std::size_t next_child;
    std::int32_t passes_done;
    std::int32_t copies_done;  // of the data element at next_child
  };

  std::size_t Add(std::size_t parent, Node node) {
    nodes_.push_back(std::move(node));
    nodes_[parent].children.push_back(nodes_.size() - 1);
    return nodes_.size() - 1;
  }

  // Outside apostrophes blanks count for nothing and letters are upper case.
  std::optional<char> Look() {
    while (at_ < text_.size() && text_[at_] == ' ') ++at_;
    if (at_ == text_.size()) return std::nullopt;
    const char c{text_[at_]};
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  }
  std::optional<std::int32_t> Number() {
    std::optional<std::int32_t> n;
    for (std::optional<char> c{Look()}; c && *c >= '0' && *c <= '9'; c = Look()) {
      n = std::min(n.value_or(0) * 10 + (*c - '0'), 32767);
      ++at_;
    }
    return n;
  }

  // Parses up to the group's ")"; false when an error element ends it.
  bool ParseGroup(std::size_t group, int level) {
    const auto fail = [&](std::int32_t code) {
      Add(group, Node{Node::Error, code});
      return false;
    };
    for (;;) {
      if (!Look()) return fail(1200);
      const std::optional<std::int32_t> repeat{Number()};
      const std::optional<char> c{Look()};
      if (!c) return fail(1200);
      switch (*c) {
        case 'I':
        case 'F':
        case 'E':
        case 'A': {
          if (repeat == 0) return fail(1206);
          ++at_;
          const std::optional<std::int32_t> width{Number()};
          DataDescriptor d{*c, width.value_or(-1), -1};
          if (*c == 'A') {
            if (width == 0) return fail(1213);
          } else {
            if (!width) return fail(Look() ? 1207 : 1200);
            if (*width == 0) return fail(1208);
            if (*c != 'I') {
              const std::optional<char> point{Look()};
              if (!point) return fail(1200);
              if (*point != '.') return fail(1209);
              ++at_;
              const std::optional<std::int32_t> digits{Number()};
              if (!digits) return fail(Look() ? 1210 : 1200);
              d.digits = *digits;
            }
          }
          Node data{Node::Data, repeat.value_or(1)};
          data.descriptor = d;
          Add(group, std::move(data));
          break;
        }
        case ')':
          if (repeat) return fail(1222);
          ++at_;
          return true;
        case '(': {
          if (repeat == 0) return fail(1206);
          if (level == 8) return fail(1221);
          ++at_;
          const std::size_t child{Add(group, Node{Node::Group, repeat.value_or(1)})};
          if (!ParseGroup(child, level + 1)) return false;
          break;
        }
        case ',':
          if (repeat) return fail(1223);
          ++at_;
          break;
        case '/':
          if (repeat) return fail(1227);
          ++at_;
          Add(group, Node{Node::RecordEnd, 0});
          break;
        case '\'': {
          if (repeat) return fail(1226);
          if (input_) return fail(1225);
          std::string literal;
          for (++at_;; ++at_) {
            if (at_ == text_.size()) return fail(1200);
            if (text_[at_] != '\'') {
              literal += text_[at_];
            } else if (at_ + 1 < text_.size() && text_[at_ + 1] == '\'') {
              literal += '\'';
              ++at_;
            } else {
              break;
            }
          }
          ++at_;
          Node node{Node::Literal, 0};
          node.text = std::move(literal);
          Add(group, std::move(node));
          break;
        }
        case 'X':
          ++at_;
          if (repeat.value_or(1) > 0) Add(group, Node{Node::Blanks, repeat.value_or(1)});
          break;
        case '.':
          return fail(1224);
        default:
          return fail(1205);
      }
    }
  }

  bool HoldsData(std::size_t node) const {
    if (nodes_[node].kind == Node::Data) return true;
    for (const std::size_t child : nodes_[node].children) {
      if (HoldsData(child)) return true;
    }
    return false;
  }

  void StartPass(std::size_t from_child) { stack_.assign(1, Frame{0, from_child, 0, 0}); }

  // The next leaf of the walk, or nullopt at the outermost ")".
  std::optional<std::size_t> Step() {
    while (!stack_.empty()) {
      Frame& f{stack_.back()};
      const Node& group{nodes_[f.node]};
      if (f.next_child == group.children.size()) {
        if (++f.passes_done < group.count) {
          f.next_child = 0;
        } else {
          stack_.pop_back();
        }
        continue;
      }
      const std::size_t child{group.children[f.next_child]};
      if (nodes_[child].kind == Node::Group) {
        ++f.next_child;
        stack_.push_back(Frame{child, 0, 0, 0});
        continue;
      }
      if (nodes_[child].kind == Node::Data && ++f.copies_done < nodes_[child].count) return child;
      f.copies_done = 0;
      ++f.next_child;
      return child;
    }
    return std::nullopt;
  }

  std::uint16_t Walk(qx::io::ScanHandler& h, DataDescriptor* out) {
    for (;;) {
      const std::optional<std::size_t> leaf{Step()};
      if (!leaf) {
        if (out == nullptr) return 0;
        if (!data_met_) return kNoDescriptor;
        h.RecordEnd();
        StartPass(0);
        if (reversion_) {
          const auto& root = nodes_[0].children;
          stack_.back().next_child = static_cast<std::size_t>(
              std::find(root.begin(), root.end(), *reversion_) - root.begin());
        }
        continue;
      }
      const Node& node{nodes_[*leaf]};
      switch (node.kind) {
        case Node::Data:
          data_met_ = true;
          if (out != nullptr) *out = node.descriptor;
          return 0;
        case Node::Literal:
          h.Literal(node.text);
          break;
        case Node::Blanks:
          h.Blanks(node.count);
          break;
        case Node::RecordEnd:
          h.RecordEnd();
          break;
        case Node::Error:
          return static_cast<std::uint16_t>(node.count);
        case Node::Group:
          break;
      }
    }
  }

  std::string_view text_;
  bool input_;
  std::size_t at_{0};
  std::vector<Node> nodes_;
  std::optional<std::size_t> reversion_;
  std::vector<Frame> stack_;
  bool data_met_{false};
};

// What the scanner's elements make of the statement, item by item.
class Model final : public qx::io::ScanHandler {
 public:
  Model(const Script& s, qx::fuzz::ConsoleModel& console) : s_{s}, console_{console} {}

  void Literal(std::string_view text) override {
    QX_REQUIRE(!reading_, "literal handed out in a read: " + Shown(s_.tmpl));
    record_.append(text);
  }
  void Blanks(std::int32_t count) override {
    QX_REQUIRE(count >= 1 && count <= 32767, "blank count " + std::to_string(count));
    if (reading_) {
      pos_ += static_cast<std::size_t>(count);
    } else {
      record_.append(static_cast<std::size_t>(count), ' ');
    }
  }
  void RecordEnd() override {
    if (reading_) {
      NextRecord();
    } else {
      records_.push_back(record_);
      record_.clear();
    }
  }

  // Runs the statement with this scanner; the code it ends with (0 when it
  // completes).
  template <typename Scanner>
  int Run() {
    reading_ = s_.mode == Mode::Read;
    const std::size_t length{s_.tmpl.size() - std::min(s_.shorten, s_.tmpl.size())};
    Scanner scanner{s_.tmpl, reading_ ? std::optional<std::size_t>{length} : std::nullopt,
                    reading_};
    if (const int code = Checked(scanner.Begin()); code != 0) return code;
    try {
      if (reading_) NextRecord();
      for (const Item& item : s_.items) {
        if (const int code = TakeItem(scanner, item); code != 0) return code;
      }
      const int code{scanner.Finish(*this)};
      if (code != 0 && code != TemplateScanner::kNoDescriptor) return Checked(code);
    } catch (const EndOfInput&) {
      return 1298;
    }
    if (!reading_) records_.push_back(record_);
    return 0;
  }

  const std::vector<std::string>& Records() const { return records_; }
  const std::vector<std::int32_t>& Ints() const { return ints_; }
  const std::vector<std::string>& Texts() const { return texts_; }

 private:
  int Checked(std::uint16_t code) const {
    QX_REQUIRE(code == 0 || kTemplateCodes.count(code) != 0,
               "scanner code " + std::to_string(code) + " for " + Shown(s_.tmpl));
    return code;
  }

  void NextRecord() {
    std::optional<std::string> record{console_.Next()};
    if (!record) throw EndOfInput{};
    input_ = std::move(*record);
    pos_ = 0;
  }

  template <typename Scanner>
  int TakeItem(Scanner& scanner, const Item& item) {
    const int none{item.kind == Kind::Int ? 1241 : item.kind == Kind::Chars ? 1246 : 1244};
    DataDescriptor d{};
    const std::uint16_t code{scanner.Next(*this, d)};
    if (code == TemplateScanner::kNoDescriptor) return none;
    if (code != 0) return Checked(code);
    const std::string where{" from " + Shown(s_.tmpl)};
    QX_REQUIRE(d.kind == 'I' || d.kind == 'F' || d.kind == 'E' || d.kind == 'A',
               "descriptor kind" + where);
    if (d.kind == 'A') {
      QX_REQUIRE(d.digits == -1 && (d.width == -1 || (d.width >= 1 && d.width <= 32767)),
                 "A descriptor" + where);
    } else {
      QX_REQUIRE(d.width >= 1 && d.width <= 32767, "descriptor width" + where);
      QX_REQUIRE(d.kind == 'I' ? d.digits == -1 : d.digits >= 0 && d.digits <= 32767,
                 "descriptor digits" + where);
    }
    switch (item.kind) {
      case Kind::Int: {
        if (d.kind != 'I') return 1241;
        if (reading_) {
          std::int32_t value{-7};
          const std::uint16_t read{qx::io::ReadIntegerField(input_, pos_, d.width, value)};
          if (read != 0) return read;
          ints_.push_back(value);
          return 0;
        }
        const std::optional<std::string> field{qx::io::IntegerField(kInts[item.pick], d.width)};
        if (!field) return 1275;
        record_ += *field;
        return 0;
      }
      case Kind::Float:
      case Kind::Double: {
        if (d.kind != 'F' && d.kind != 'E') return 1244;
        const bool single{item.kind == Kind::Float};
        record_ += qx::io::RealField(
            single ? static_cast<double>(kFloats[item.pick]) : kDoubles[item.pick],
            single ? qx::io::RealPrecision::Single : qx::io::RealPrecision::Double, d.kind, d.width,
            d.digits);
        return 0;
      }
      case Kind::Chars: {
        if (d.kind != 'A') return 1246;
        if (reading_) {
          std::string value(kLengths[item.pick], '?');
          qx::io::ReadCharField(input_, pos_, d.width, value);
          texts_.push_back(value);
          return 0;
        }
        const std::string_view text{kTexts[item.pick]};
        if (d.width < 0) {
          record_ += text;
        } else {
          const auto w = static_cast<std::size_t>(d.width);
          if (text.size() < w) record_.append(w - text.size(), ' ');
          record_ += text.substr(0, w);
        }
        return 0;
      }
    }
    return 0;
  }

  const Script& s_;
  qx::fuzz::ConsoleModel& console_;
  bool reading_{false};
  std::string record_;
  std::vector<std::string> records_;
  std::string input_;
  std::size_t pos_{0};
  std::vector<std::int32_t> ints_;
  std::vector<std::string> texts_;
};

std::string_view ControlSequence(char control) {
  switch (control) {
    case '0':
      return "\r\n\n";
    case '1':
      return "\r\n\f\b \r";
    case '+':
      return "\r";
    default:
      return "\r\n";
  }
}

// The bytes a device receives for these records; on the console a blank
// control character sends nothing while no record has been written since
// the run began.
std::string DeviceBytes(const std::vector<std::string>& records, bool console) {
  std::string out;
  bool written{false};
  for (std::string record : records) {
    if (record.empty()) record = " ";
    if (!(console && record[0] == ' ' && !written)) out += ControlSequence(record[0]);
    out += record.substr(1);
    written = true;
  }
  return out;
}

// The statement as the program carries it out, on a fresh fake host.
struct Outcome {
  std::optional<int> status;
  std::vector<std::int32_t> ints;
  std::vector<std::string> texts;
};

Outcome RunStatement(const Script& s, qx::platform::FakeHost& host) {
  Outcome out;
  out.status = qx::platform::RunOnFake(host, [&] {
    using namespace qx::io;
    switch (s.mode) {
      case Mode::Disk:
        Open(1, "T.TXT");
        break;
      case Mode::Printer:
        Open(1, "PRN");
        break;
      default:
        break;
    }
    if (s.mode == Mode::Read) {
      BeginRead(0, s.tmpl, s.tmpl.size() - std::min(s.shorten, s.tmpl.size()));
      for (const Item& item : s.items) {
        if (item.kind == Kind::Chars) {
          std::string value(kLengths[item.pick], '?');
          GetChars(value);
          out.texts.push_back(value);
        } else {
          std::int32_t value{-7};
          GetInt(value);
          out.ints.push_back(value);
        }
      }
    } else {
      BeginWrite(s.mode == Mode::Console ? 0 : 1, s.tmpl);
      for (const Item& item : s.items) {
        switch (item.kind) {
          case Kind::Int:
            PutInt(kInts[item.pick]);
            break;
          case Kind::Float:
            PutReal(kFloats[item.pick]);
            break;
          case Kind::Double:
            PutReal(kDoubles[item.pick]);
            break;
          case Kind::Chars:
            PutChars(kTexts[item.pick]);
            break;
        }
      }
    }
    EndStatement();
    Stop();
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return -1;
  Script s{Parse(std::string_view{reinterpret_cast<const char*>(data), size})};
  if (s.items.size() > 16 || Cost(s.tmpl) * static_cast<double>(s.items.size() + 1) > 2.0E6) {
    return -1;
  }
  // A formatted read takes integers and characters only; the other letters
  // stand for integers there.
  if (s.mode == Mode::Read) {
    for (Item& item : s.items) {
      if (item.kind != Kind::Chars) item.kind = Kind::Int;
    }
  }

  qx::fuzz::ConsoleModel console{s.typed};
  Model model{s, console};
  const int code{model.Run<TemplateScanner>()};
  {
    qx::fuzz::ConsoleModel lines{s.typed};
    Model reference{s, lines};
    const int expected{reference.Run<ReferenceScanner>()};
    QX_REQUIRE(code == expected && model.Records() == reference.Records() &&
                   model.Ints() == reference.Ints() && model.Texts() == reference.Texts(),
               "template " + Shown(s.tmpl) + "\n  scanner code " + std::to_string(code) +
                   ", records " + std::to_string(model.Records().size()) + "\n  reference code " +
                   std::to_string(expected) + ", records " +
                   std::to_string(reference.Records().size()));
  }

  qx::platform::FakeHost host{s.typed};
  const Outcome outcome{RunStatement(s, host)};
  const std::string what{"template " + Shown(s.tmpl) + ", code " + std::to_string(code) +
                         "\n  console " + Shown(host.Stdout())};

  QX_REQUIRE(outcome.status.has_value(), what);
  const std::string& out{host.Stdout()};
  std::string prefix;  // what the console shows before the end of the run
  if (s.mode == Mode::Console) prefix = DeviceBytes(model.Records(), true);
  // Each line the host delivers is followed by a line feed on the console.
  if (s.mode == Mode::Read) prefix.assign(console.Taken(), '\n');
  if (code == 0) {
    QX_REQUIRE(*outcome.status == 0, what);
    const bool line_open{s.mode == Mode::Console};
    QX_REQUIRE(out == prefix + (line_open ? "\r\n" : "") + "Stop - Program terminated.\r\n", what);
  } else {
    QX_REQUIRE(*outcome.status == 1, what);
    QX_REQUIRE(
        kTemplateCodes.count(code) != 0 || (s.mode == Mode::Read && kReadCodes.count(code) != 0),
        what);
    const std::optional<qx::fuzz::ReportedFailure> failure{
        qx::fuzz::FindFailure(out, prefix.size())};
    QX_REQUIRE(failure && failure->code == code && failure->begin == prefix.size(), what);
    const std::string file{s.mode == Mode::Disk      ? "T.TXT"
                           : s.mode == Mode::Printer ? "PRN"
                                                     : "USER"};
    const std::string cls{code == 1298 ? "Operation" : "Data format"};
    QX_REQUIRE(failure->message == cls + " error in file " + file, what);
    QX_REQUIRE(out.compare(0, prefix.size(), prefix) == 0, what);
  }

  switch (s.mode) {
    case Mode::Disk: {
      std::string file;
      for (const std::string& record : model.Records())
        file += (record.empty() ? " " : record) + "\r\n";
      file += '\x1a';
      const auto found = host.Files().find("T.TXT");
      QX_REQUIRE(host.Files().size() == 1 && found != host.Files().end() && found->second == file,
                 what + "\n  expected file " + Shown(file));
      break;
    }
    case Mode::Printer: {
      std::string printed{DeviceBytes(model.Records(), false)};
      if (!model.Records().empty()) printed += "\r\n";
      QX_REQUIRE(host.Printer() == printed,
                 what + "\n  printer " + Shown(host.Printer()) + "\n  expected " + Shown(printed));
      break;
    }
    case Mode::Read:
      QX_REQUIRE(outcome.ints == model.Ints() && outcome.texts == model.Texts(), what);
      break;
    case Mode::Console:
      break;
  }
  return 0;
}
