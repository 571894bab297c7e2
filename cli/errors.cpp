/*
 * Makes fault messages: the text of failed system calls, the place in a file, and the cutting and
 * escaping that keep a message on one line. OneLine cuts cells first, then escapes, then cuts the
 * whole.
 */
#include "cli/errors.h"

#include <cstring>

namespace qxem::cli {

void ThrowIoError(const std::string& what, int err) {
  throw IoError(what + ": " + std::strerror(err));
}

namespace {

constexpr std::size_t kCellChars = 40;
constexpr std::size_t kMessageBytes = 1000;

// UTF-8 continuation bytes have the form 10xxxxxx: 0xC3 starts a character, 0xA9 does not.
bool StartsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// The first `chars` UTF-8 characters of text and "...", or all of it.
void AppendCut(std::string& out, std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Stops at the start of the character after the last one allowed, so no character is split.
    if (StartsCharacter(text[i]) && seen++ == chars) {
      out.append(text.substr(0, i));
      out.append("...");
      return;
    }
  }
  out.append(text);
}

}  // namespace

std::string OneLine(std::string_view message) {
  // Inside quotes (every other stretch between '"'), a cell.
  std::string cut;
  bool quoted = false;
  while (true) {
    const std::size_t quote = message.find('"');
    const std::string_view part = message.substr(0, quote);
    if (quoted) {
      AppendCut(cut, part, kCellChars);
    } else {
      cut.append(part);
    }
    // An unclosed quote ends here too, its rest already cut as a cell.
    if (quote == std::string_view::npos) break;
    cut.push_back('"');
    message.remove_prefix(quote + 1);
    quoted = !quoted;
  }
  std::string out;
  for (const char c : cut) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) {
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  if (out.size() > kMessageBytes) {
    // Steps back to the start of a character; out[end] exists because the text is longer than
    // kMessageBytes.
    std::size_t end = kMessageBytes;
    while (end > 0 && !StartsCharacter(out[end])) --end;
    out.resize(end);
    out.append("...");
  }
  return out;
}

std::string Located(const std::string& file, std::size_t line, const std::string& message) {
  return file + ":" + std::to_string(line) + ": " + message;
}

}  // namespace qxem::cli
