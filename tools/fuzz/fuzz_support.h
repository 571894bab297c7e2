// What the fuzz targets share: a property check that turns a counterexample
// into a crash libFuzzer keeps, a model of the scripted console that the
// fake host feeds to the runtime, and the reading of a failure report.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace qx::fuzz {

// Bytes as C text, so that a counterexample can be read in the log.
inline std::string Shown(std::string_view bytes) {
  std::string out{"\""};
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 32 && byte < 127) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  return out + "\"";
}

[[noreturn]] inline void Violated(const char* file, int line, const char* what,
                                  const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n%s\n", file, line, what, detail.c_str());
  std::abort();
}

}  // namespace qx::fuzz

// The detail is built only when the property fails.
#define QX_REQUIRE(condition, detail)                                 \
  do {                                                                \
    if (!(condition)) {                                               \
      ::qx::fuzz::Violated(__FILE__, __LINE__, #condition, (detail)); \
    }                                                                 \
  } while (false)

namespace qx::fuzz {

// The input records the runtime obtains from the fake host's typed bytes:
// lines end at a line feed, a line gives at most 126 characters (79 at the
// prompt for a file name; the rest of it is lost), and the record stops at
// the first carriage return or Ctrl-Z.
// A Ctrl-Z first in a line is the end of input at once; later in a line it
// lets that record through and ends the input after it.
class ConsoleModel {
 public:
  explicit ConsoleModel(std::string_view typed) {
    while (!typed.empty()) {
      const std::size_t end{std::min(typed.find('\n'), typed.size())};
      lines_.emplace_back(typed.substr(0, end));
      typed.remove_prefix(std::min(end + 1, typed.size()));
    }
  }

  // nullopt: the read fails with the end of input.
  std::optional<std::string> Next(std::size_t max_chars = 126) {
    if (ended_ || lines_.empty()) {
      ended_ = true;
      return std::nullopt;
    }
    std::string line{std::move(lines_.front())};
    lines_.pop_front();
    ++taken_;
    if (line.size() > max_chars) line.resize(max_chars);
    const std::size_t cut{line.find_first_of("\r\x1a")};
    if (cut != std::string::npos) {
      if (line[cut] == '\x1a') {
        ended_ = true;
        if (cut == 0) return std::nullopt;
      }
      line.resize(cut);
    }
    return line;
  }

  // How many lines the host has delivered so far.
  std::size_t Taken() const { return taken_; }

 private:
  std::deque<std::string> lines_;
  std::size_t taken_{0};
  bool ended_{false};
};

// The message and the code of the failure report in a console output, at
// or after `from`: "? Error: <message>" and "  Error Code <code>[, Status
// <hex>]". The report is the first "? Error: " from there on; its code line
// is the last one of the output, since a refused name in the message may
// itself hold line ends and any text.
struct ReportedFailure {
  std::string message;
  int code;
  std::size_t begin;  // where the report starts
};

inline std::optional<ReportedFailure> FindFailure(std::string_view out, std::size_t from = 0) {
  constexpr std::string_view kHead{"\r\n? Error: "};
  constexpr std::string_view kCode{"\r\n  Error Code"};
  const std::size_t head{out.find(kHead, from)};
  const std::size_t code_line{out.rfind(kCode)};
  if (head == std::string_view::npos || code_line == std::string_view::npos ||
      code_line < head + kHead.size()) {
    return std::nullopt;
  }
  std::size_t at{code_line + kCode.size()};
  while (at < out.size() && out[at] == ' ') ++at;
  int code{0};
  const auto [ptr, ec] = std::from_chars(out.data() + at, out.data() + out.size(), code);
  if (ec != std::errc{} ||
      out.find("\r\n", static_cast<std::size_t>(ptr - out.data())) == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t message{head + kHead.size()};
  return ReportedFailure{std::string{out.substr(message, code_line - message)}, code, head};
}

// The characters a destination name may hold.
inline bool Allowed(char c) {
  constexpr std::string_view kPunctuation{"!#$%&'()-.:<>@[\\]^_`{|}~"};
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
         (b >= 128 && b <= 252) || (b != 0 && kPunctuation.find(c) != std::string_view::npos);
}

// A name the host creates in the current directory and nowhere else: a
// file name of 1 to 8 allowed characters, then "." and 1 to 3 more, with
// no ".", ":" or "/" elsewhere.
inline bool PlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  const std::size_t dot{name.find('.')};
  const std::size_t file{std::min(dot, name.size())};
  const std::size_t extension{dot == std::string_view::npos ? 0 : name.size() - dot - 1};
  if (file == 0 || file > 8 || extension > 3) return false;
  if (dot != std::string_view::npos && extension == 0) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i != dot && (name[i] == '.' || name[i] == ':' || !Allowed(name[i]))) return false;
  }
  return true;
}

}  // namespace qx::fuzz
