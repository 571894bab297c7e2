// One line of JSON Lines taken apart without losing its text: the members
// of an object and the elements of an array keep their values as written,
// so that fields a command does not read pass through unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qxem::cli {

enum class JsonKind { kString, kNumber, kObject, kArray, kTrue, kFalse, kNull };

struct JsonValue {
  JsonKind kind = JsonKind::kNull;
  std::string_view text;  // as written, quotes of a string included
};

struct JsonMember {
  std::string key;           // decoded
  std::string_view raw_key;  // as written, with its quotes
  JsonValue value;
};

// The members of the object that is the whole of text (spaces around it
// allowed), in order. On malformed JSON or a value other than an object,
// the reason, naming the character position (1-based).
std::optional<std::string> SplitJsonObject(std::string_view text, std::vector<JsonMember>& members);

// The elements of a well-formed array's text (as SplitJsonObject gives it).
void SplitJsonArray(std::string_view text, std::vector<JsonValue>& elements);

// Whether text is exactly one JSON number, nothing around it.
bool IsJsonNumber(std::string_view text);

// The text of a well-formed string value, escapes decoded to UTF-8.
std::string DecodeJsonString(std::string_view text);

}  // namespace qxem::cli
