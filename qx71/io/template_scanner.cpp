/*
 * Turns a format template into a stream of data descriptors, one per item, while literals, blanks
 * and record ends go to a ScanHandler on the way. Begin has to come first, because it resets the
 * position, the group stack and the reversion point that the later calls share; then comes one
 * Next per item, and Finish last. Next and Finish share one scanning loop and differ in whether
 * the outermost ")" starts the template over. A broken rule ends the scan with its code, but
 * effects of earlier elements have already reached the handler.
 */
#include "io/template_scanner.h"

#include <algorithm>
#include <string>

namespace qx::io {

namespace {

// Codes of the broken template rules, reported by the statement layer with
// class "Data format".
constexpr std::uint16_t kRunsOut{1200};
constexpr std::uint16_t kUnknownElement{1205};
constexpr std::uint16_t kZeroRepeat{1206};
constexpr std::uint16_t kNoWidth{1207};
constexpr std::uint16_t kZeroWidth{1208};
// "(F10)" gives this code, as no point follows the width; "(F10.)" gets past the point and gives
// the next one.
constexpr std::uint16_t kNoDigits{1209};
constexpr std::uint16_t kNoNumberAfterPoint{1210};
constexpr std::uint16_t kZeroCharWidth{1213};
constexpr std::uint16_t kTooDeep{1221};
constexpr std::uint16_t kRepeatBeforeClose{1222};
constexpr std::uint16_t kRepeatBeforeComma{1223};
constexpr std::uint16_t kNumberWithoutElement{1224};
constexpr std::uint16_t kLiteralInInput{1225};
constexpr std::uint16_t kRepeatBeforeLiteral{1226};
constexpr std::uint16_t kRepeatBeforeSlash{1227};
constexpr std::uint16_t kNoOpening{1232};

// Numbers in a template are held in 16 bits by this runtime: a larger one
// counts as 32767, so no width or repeat count can grow without bound.
constexpr std::int32_t kNumberLimit{32767};

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Only ASCII letters change: characters above 127 begin no element anyway.
constexpr char ToUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

// Keeps a view, so the template's characters must outlive the scanner. A length past the end is
// harmless, while "(I1)" with length 3 becomes "(I1" and later yields kRunsOut.
TemplateScanner::TemplateScanner(std::string_view tmpl, std::optional<std::size_t> length,
                                 bool input)
    : text_{tmpl.substr(0, length.value_or(std::string_view::npos))}, input_{input} {}

std::uint16_t TemplateScanner::Begin() {
  pos_ = 0;
  while (pos_ < text_.size() && text_[pos_] == ' ') {
    ++pos_;
  }
  if (pos_ == text_.size()) {
    return kRunsOut;
  }
  if (text_[pos_] != '(') {
    return kNoOpening;
  }
  ++pos_;
  // Level 1 is the template itself, with a single pass. Its start lies after the "(", so reversion
  // does not open the group again.
  groups_[0] = Group{pos_, 1, 0, false};
  depth_ = 1;
  reversion_ = Reversion{pos_, 1, 1};
  data_met_ = false;
  current_left_ = 0;
  return 0;
}

// For "3I2" the first call scans and leaves two repeats; the next two calls return the same
// descriptor without moving the position.
std::uint16_t TemplateScanner::Next(ScanHandler& handler, DataDescriptor& out) {
  if (current_left_ > 0) {
    --current_left_;
    out = current_;
    return 0;
  }
  return Scan(handler, true, out);
}

std::uint16_t TemplateScanner::Finish(ScanHandler& handler) {
  // A descriptor with repeats left has no item for them: output stops here.
  if (current_left_ > 0) {
    return 0;
  }
  DataDescriptor unused{};
  return Scan(handler, false, unused);
}

// Skips blanks for good but leaves the character it returns unread, so callers advance pos_
// themselves.
std::optional<char> TemplateScanner::Peek() {
  while (pos_ < text_.size() && text_[pos_] == ' ') {
    ++pos_;
  }
  if (pos_ == text_.size()) {
    return std::nullopt;
  }
  return ToUpper(text_[pos_]);
}

std::optional<std::int32_t> TemplateScanner::ReadNumber() {
  std::optional<char> c{Peek()};
  if (!c || !IsDigit(*c)) {
    return std::nullopt;
  }
  std::int32_t value{0};
  // Blanks are ignored between digits too: "1 0X" is 10X.
  while (c && IsDigit(*c)) {
    // Limiting the value at every digit also keeps the arithmetic in range: the largest
    // intermediate result is 32767 * 10 + 9.
    value = std::min(value * 10 + (*c - '0'), kNumberLimit);
    ++pos_;
    c = Peek();
  }
  return value;
}

std::uint16_t TemplateScanner::Scan(ScanHandler& handler, bool revert, DataDescriptor& out) {
  for (;;) {
    std::optional<char> c{Peek()};
    if (!c) {
      return kRunsOut;
    }
    // Stays empty when no number is written, since "1," is an error and a plain "," is not.
    std::optional<std::int32_t> repeat;
    if (IsDigit(*c)) {
      repeat = ReadNumber();
      c = Peek();
      if (!c) {
        return kRunsOut;
      }
    }
    switch (*c) {
      case 'I':
      case 'F':
      case 'E':
      case 'A':
        ++pos_;
        return ScanDescriptor(*c, repeat.value_or(1), out);
      case ')': {
        if (repeat) {
          return kRepeatBeforeClose;
        }
        ++pos_;
        // A stop code of 0 is a normal end, so "go on scanning" needs its own value, nullopt.
        const std::optional<std::uint16_t> stop{CloseGroup(handler, revert)};
        if (stop) {
          return *stop;
        }
        break;
      }
      default: {
        const std::uint16_t code{CarryOut(handler, *c, repeat)};
        if (code != 0) {
          return code;
        }
        break;
      }
    }
  }
}

std::uint16_t TemplateScanner::CarryOut(ScanHandler& handler, char element,
                                        std::optional<std::int32_t> repeat) {
  switch (element) {
    case '(':
      return OpenGroup(repeat);
    case ',':
      if (repeat) {
        return kRepeatBeforeComma;
      }
      ++pos_;
      return 0;
    case '/':
      if (repeat) {
        return kRepeatBeforeSlash;
      }
      ++pos_;
      handler.RecordEnd();
      return 0;
    case '\'':
      if (repeat) {
        return kRepeatBeforeLiteral;
      }
      if (input_) {
        return kLiteralInInput;
      }
      return ScanLiteral(handler);
    case 'X': {
      ++pos_;
      // A bare X is one blank; 0X puts none.
      const std::int32_t count{repeat.value_or(1)};
      if (count > 0) {
        handler.Blanks(count);
      }
      return 0;
    }
    case '.':
      return kNumberWithoutElement;
    default:
      return kUnknownElement;
  }
}

std::uint16_t TemplateScanner::OpenGroup(std::optional<std::int32_t> repeat) {
  // An absent count does not compare equal to 0, so only a written zero fails here.
  if (repeat == 0) {
    return kZeroRepeat;
  }
  // The template's own parentheses use one of the eight levels. Without this check a ninth "("
  // would write past the end of groups_.
  if (depth_ == kMaxLevels) {
    return kTooDeep;
  }
  ++pos_;
  const std::int32_t count{repeat.value_or(1)};
  groups_[depth_] = Group{pos_, count, count - 1, false};
  ++depth_;
  return 0;
}

std::optional<std::uint16_t> TemplateScanner::CloseGroup(ScanHandler& handler, bool revert) {
  if (depth_ > 1) {
    Group& group{groups_[depth_ - 1]};
    // For "3(I2)" remaining starts at 2, so the scan jumps back twice and leaves the group at the
    // third ")".
    if (group.remaining > 0) {
      --group.remaining;
      pos_ = group.start;
      return std::nullopt;
    }
    if (depth_ == 2 && group.has_data) {
      reversion_ = Reversion{group.start, 2, group.count};
    }
    --depth_;
    return std::nullopt;
  }
  if (!revert) {
    return 0;
  }
  // Without this test a template such as "('a')" would revert forever, as no pass could ever serve
  // the waiting item.
  if (!data_met_) {
    return kNoDescriptor;
  }
  // Items remain after the last descriptor: the record ends and the
  // template starts over at the last level-2 group that held a
  // descriptor, with that group's repeat count, or at its beginning.
  // "(I1,3(I2))" with six items: I1 I2 I2 I2 / I2 I2.
  handler.RecordEnd();
  pos_ = reversion_.start;
  depth_ = reversion_.level;
  // The slot may since have been reused by a later level-2 group, as by ('x') in
  // "(I1,2(I2),('x'),I3)", so it is rebuilt from the saved values.
  if (depth_ == 2) {
    groups_[1] = Group{reversion_.start, reversion_.count, reversion_.count - 1, true};
  }
  return std::nullopt;
}

std::uint16_t TemplateScanner::ScanDescriptor(char kind, std::int32_t repeat, DataDescriptor& out) {
  if (repeat == 0) {
    return kZeroRepeat;
  }
  const std::optional<std::int32_t> width{ReadNumber()};
  std::int32_t digits{-1};
  if (kind == 'A') {
    if (width == 0) {
      return kZeroCharWidth;
    }
  } else {
    if (!width) {
      // Peek tells a wrong character, as in "(I)", from a template that ends here, as in "(I".
      return Peek() ? kNoWidth : kRunsOut;
    }
    if (*width == 0) {
      return kZeroWidth;
    }
    if (kind != 'I') {
      const std::uint16_t code{ReadDigits(digits)};
      if (code != 0) {
        return code;
      }
    }
  }
  data_met_ = true;
  // The mark goes to the level-2 group however deep the descriptor sits, so "(I1,(('x',I2)))"
  // reverts to the outer of the two inner groups.
  if (depth_ >= 2) {
    groups_[1].has_data = true;
  }
  current_ = DataDescriptor{kind, width.value_or(-1), digits};
  current_left_ = repeat - 1;
  out = current_;
  return 0;
}

std::uint16_t TemplateScanner::ReadDigits(std::int32_t& digits) {
  const std::optional<char> c{Peek()};
  if (!c) {
    return kRunsOut;
  }
  if (*c != '.') {
    return kNoDigits;
  }
  ++pos_;
  const std::optional<std::int32_t> d{ReadNumber()};
  if (!d) {
    return Peek() ? kNoNumberAfterPoint : kRunsOut;
  }
  digits = *d;
  return 0;
}

// Reads text_ directly instead of through Peek, so blanks and lower case survive.
std::uint16_t TemplateScanner::ScanLiteral(ScanHandler& handler) {
  ++pos_;
  std::string text;
  for (;;) {
    if (pos_ == text_.size()) {
      return kRunsOut;
    }
    const char ch{text_[pos_]};
    ++pos_;
    if (ch == '\'') {
      if (pos_ < text_.size() && text_[pos_] == '\'') {
        text += '\'';
        ++pos_;
        continue;
      }
      break;
    }
    text += ch;
  }
  // Reached only after the closing apostrophe, so an unfinished literal sends nothing. The text is
  // a local string, and a handler that keeps it must copy it.
  handler.Literal(text);
  return 0;
}

}  // namespace qx::io
