/*
 * Walks JSON text once with a recursive scanner that checks the grammar and cuts out values as
 * views of the caller's text, which must therefore outlive the members and elements.
 * SplitJsonObject checks the whole line but hands out only the outermost members. An array among
 * them can then go to SplitJsonArray, which relies on that check and reports no fault. Keys are
 * decoded into strings of their own on the way, while string values stay escaped until
 * DecodeJsonString is given their text.
 */
#include "cli/json_line.h"

#include <cstdint>

namespace qxem::cli {

namespace {

// Deep enough for any sensible record, shallow enough for the stack.
constexpr int kMaxDepth = 256;

// Each scanning method returns nothing on success, with p_ just past what it read, or a reason on
// failure, with p_ left where the fault was found. Callers depend on both.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void SkipSpace() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r' || s_[p_] == '\n')) {
      ++p_;
    }
  }
  bool AtEnd() const { return p_ == s_.size(); }
  // NUL stands for the end of the text. No branch of the grammar accepts it, so callers need no
  // bounds check of their own.
  char Peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  std::size_t pos() const { return p_; }

  std::string Fault(const char* what) const {
    return "not valid JSON: " + std::string(what) + " at character " + std::to_string(p_ + 1);
  }

  // Scans one value; on success value holds its kind and text. The
  // members of an object or the elements of an array go to members or
  // elements when given.
  std::optional<std::string> Value(JsonValue& value, int depth,
                                   std::vector<JsonMember>* members = nullptr,
                                   std::vector<JsonValue>* elements = nullptr) {
    // The outermost value has depth 0, so 256 more levels fit inside it. Without this limit a long
    // run of '[' would recurse until the stack overflowed.
    if (depth > kMaxDepth) return Fault("nested too deeply");
    SkipSpace();
    const std::size_t begin = p_;
    std::optional<std::string> fault;
    switch (Peek()) {
      case '{':
        value.kind = JsonKind::kObject;
        fault = Container('}', depth, members, nullptr);
        break;
      case '[':
        value.kind = JsonKind::kArray;
        fault = Container(']', depth, nullptr, elements);
        break;
      case '"':
        value.kind = JsonKind::kString;
        fault = String();
        break;
      case 't':
        value.kind = JsonKind::kTrue;
        fault = Literal("true");
        break;
      case 'f':
        value.kind = JsonKind::kFalse;
        fault = Literal("false");
        break;
      case 'n':
        value.kind = JsonKind::kNull;
        fault = Literal("null");
        break;
      default:
        // Anything unrecognised is tried as a number, so a stray letter or the end of the text
        // comes back as "an unexpected character".
        value.kind = JsonKind::kNumber;
        fault = Number();
    }
    if (!fault) value.text = s_.substr(begin, p_ - begin);
    return fault;
  }

  bool WholeNumber() { return !Number() && AtEnd(); }

  std::optional<std::string> String() {
    ++p_;  // the opening quote
    while (p_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return std::nullopt;
      }
      if (c < 0x20) return Fault("a control character in a string");
      // The escaped character is passed over together with its backslash, so \" does not end the
      // string.
      if (c == '\\') {
        ++p_;
        const char e = Peek();
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            if (p_ + i >= s_.size() || !IsHex(s_[p_ + i])) return Fault("a bad \\u escape");
          }
          // Stops on the last hex digit; the common step below moves past it.
          p_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos || e == '\0') {
          return Fault("a bad escape");
        }
      }
      ++p_;
    }
    return Fault("an unterminated string");
  }

 private:
  static bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  std::optional<std::string> Literal(std::string_view word) {
    if (s_.substr(p_, word.size()) != word) return Fault("an unexpected character");
    p_ += word.size();
    return std::nullopt;
  }

  std::optional<std::string> Number() {
    const auto digits = [&] {
      const std::size_t start = p_;
      while (IsDigit(Peek())) ++p_;
      return p_ > start;
    };
    if (Peek() == '-') ++p_;
    // A leading zero stands alone: of 01 only the 0 is taken, and the 1 is left for the caller to
    // refuse.
    if (Peek() == '0') {
      ++p_;
    } else if (!digits()) {
      return Fault("an unexpected character");
    }
    if (Peek() == '.') {
      ++p_;
      if (!digits()) return Fault("a bad number");
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++p_;
      if (Peek() == '+' || Peek() == '-') ++p_;
      if (!digits()) return Fault("a bad number");
    }
    return std::nullopt;
  }

  std::optional<std::string> Container(char close, int depth, std::vector<JsonMember>* members,
                                       std::vector<JsonValue>* elements) {
    const bool object = close == '}';
    ++p_;
    SkipSpace();
    if (Peek() == close) {
      ++p_;
      return std::nullopt;
    }
    for (;;) {
      std::string_view raw_key;
      if (object) {
        SkipSpace();
        // Also reached after a comma, which is how {"a": 1,} is refused.
        if (Peek() != '"') return Fault("expected a name");
        const std::size_t key_begin = p_;
        if (auto f = String()) return f;
        raw_key = s_.substr(key_begin, p_ - key_begin);
        SkipSpace();
        if (Peek() != ':') return Fault("expected ':'");
        ++p_;
      }
      JsonValue inner;
      if (auto f = Value(inner, depth + 1)) return f;
      // Only the level that was given a vector stores anything, because the inner Value call
      // passes none on. Repeated names are all kept, in order.
      if (members) members->push_back(JsonMember{DecodeJsonString(raw_key), raw_key, inner});
      if (elements) elements->push_back(inner);
      SkipSpace();
      if (Peek() == ',') {
        ++p_;
        continue;
      }
      if (Peek() == close) {
        ++p_;
        return std::nullopt;
      }
      return Fault(object ? "expected ',' or '}'" : "expected ',' or ']'");
    }
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

// Takes a code point that is not a surrogate. U+20AC, for example, takes the three-byte branch and
// becomes E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Does not check its digits: String has already done so for text that was scanned. "00e9" gives
// 0xE9.
std::uint32_t Hex4(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else v |= static_cast<std::uint32_t>(c - 'A' + 10);
  }
  return v;
}

}  // namespace

std::optional<std::string> SplitJsonObject(std::string_view text, std::vector<JsonMember>& members) {
  members.clear();
  Scanner scan(text);
  scan.SkipSpace();
  if (scan.Peek() != '{') return scan.Fault("expected an object");
  JsonValue whole;
  auto fault = scan.Value(whole, 0, &members);
  scan.SkipSpace();
  if (!fault && !scan.AtEnd()) fault = scan.Fault("text after the object");
  // Members read before the fault are dropped, so a caller never sees part of a line.
  if (fault) members.clear();
  return fault;
}

bool IsJsonNumber(std::string_view text) {
  Scanner scan(text);
  return !text.empty() && scan.WholeNumber();
}

void SplitJsonArray(std::string_view text, std::vector<JsonValue>& elements) {
  elements.clear();
  Scanner scan(text);
  JsonValue whole;
  // Scanning starts again at depth 0. A value other than an array leaves elements empty.
  scan.Value(whole, 0, nullptr, &elements);
}

std::string DecodeJsonString(std::string_view text) {
  std::string out;
  if (text.size() < 2) return out;
  // Drops the first and last characters as the quotes without looking at them, so the text must be
  // a string as written.
  text = text.substr(1, text.size() - 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out.push_back(c);
      continue;
    }
    const char e = text[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = Hex4(text.substr(i + 1));
        // Leaves i on the last hex digit, for the loop's own increment to pass.
        i += 4;
        // A surrogate pair makes one code point; a lone surrogate becomes U+FFFD.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < text.size() && text[i + 1] == '\\' &&
            text[i + 2] == 'u') {
          const std::uint32_t low = Hex4(text.substr(i + 3));
          // If the second escape is not a low surrogate, i stays put and that escape is decoded by
          // itself on the next turn.
          if (low >= 0xDC00 && low < 0xE000) {
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        AppendUtf8(out, cp);
        break;
      }
      default: out.push_back(e);  // \" \\ \/
    }
  }
  return out;
}

}  // namespace qxem::cli
