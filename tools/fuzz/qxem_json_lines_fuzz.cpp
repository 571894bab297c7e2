// The JSON Lines reader of the qxem command: every line either is one
// clean error (the character it names lies within the line) or comes apart
// into members whose text is the line's own, byte for byte, so that a
// passed-through field leaves as it came, and whose strings decode and
// encode back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/json_line.h"
#include "cli/number_format.h"
#include "cli/table_writer.h"
#include "qxem/survey/byte_reader.h"
#include "qxem/survey/record_batch.h"
#include "qxem/survey/table_reader.h"
#include "tools/fuzz/qxem_input.h"

namespace {

using namespace qxem::cli;
using qx::fuzz::Shown;

bool Inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void CheckValue(const JsonValue& v, std::string_view line, int depth);

void CheckString(std::string_view text, std::string_view line) {
  const std::string decoded = DecodeJsonString(text);
  std::string again;
  AppendJsonString(again, decoded);
  QX_REQUIRE(DecodeJsonString(again) == decoded, Shown(text) + " in " + Shown(line));
  std::vector<JsonMember> members;
  const std::string object = "{" + again + ": 1}";
  QX_REQUIRE(!SplitJsonObject(object, members) && members.size() == 1 && members[0].key == decoded,
             Shown(object));
}

void CheckValue(const JsonValue& v, std::string_view line, int depth) {
  QX_REQUIRE(Inside(v.text, line) && !v.text.empty(), Shown(line));
  QX_REQUIRE(IsJsonNumber(v.text) == (v.kind == JsonKind::kNumber), Shown(v.text));
  switch (v.kind) {
    case JsonKind::kString:
      CheckString(v.text, line);
      break;
    case JsonKind::kNumber: {
      // A number reads as a finite double or is told as not finite.
      const ParsedNumber n = ParseNumber(v.text);
      QX_REQUIRE(n.fault != NumberFault::kNotANumber, Shown(v.text));
      break;
    }
    case JsonKind::kArray: {
      if (depth > 8) break;
      std::vector<JsonValue> elements;
      SplitJsonArray(v.text, elements);
      for (const JsonValue& e : elements) CheckValue(e, line, depth + 1);
      break;
    }
    case JsonKind::kObject: {
      if (depth > 8) break;
      std::vector<JsonMember> members;
      QX_REQUIRE(!SplitJsonObject(v.text, members), Shown(v.text));
      for (const JsonMember& m : members) CheckValue(m.value, line, depth + 1);
      break;
    }
    default:
      break;
  }
}

void CheckLine(std::string_view line) {
  std::vector<JsonMember> members;
  if (auto fault = SplitJsonObject(line, members)) {
    const std::string head = "not valid JSON: ";
    QX_REQUIRE(fault->rfind(head, 0) == 0, Shown(*fault));
    const std::size_t at = fault->rfind(" at character ");
    QX_REQUIRE(at != std::string::npos, Shown(*fault));
    const unsigned long position = std::stoul(fault->substr(at + 14));
    QX_REQUIRE(position >= 1 && position <= line.size() + 1, Shown(*fault) + " for " + Shown(line));
    qxem::fuzz::RequireOneLine(*fault, line);
    return;
  }
  // The members put back together are an object of the same members.
  std::string rebuilt = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    const JsonMember& m = members[i];
    QX_REQUIRE(Inside(m.raw_key, line) && DecodeJsonString(m.raw_key) == m.key, Shown(line));
    CheckValue(m.value, line, 0);
    if (i > 0) rebuilt += ", ";
    rebuilt.append(m.raw_key);
    rebuilt += ": ";
    rebuilt.append(m.value.text);
  }
  rebuilt += "}";
  std::vector<JsonMember> again;
  QX_REQUIRE(!SplitJsonObject(rebuilt, again) && again.size() == members.size(), Shown(rebuilt));
  for (std::size_t i = 0; i < members.size(); ++i) {
    QX_REQUIRE(again[i].key == members[i].key && again[i].value.text == members[i].value.text &&
                   again[i].value.kind == members[i].value.kind,
               Shown(rebuilt));
  }
  // As a CSV cell and back: the text a CSV output would hold.
  for (const JsonMember& m : members) {
    std::string cell;
    AppendJsonAsCsvCell(cell, m.value);
    QX_REQUIRE(cell.find('\0') == std::string::npos || m.value.kind == JsonKind::kString, Shown(cell));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qxem::survey::StringSource source(bytes);
  qxem::survey::ByteReader in(source);
  qxem::survey::JsonLineReader reader(in);
  qxem::survey::RecordBatch batch;
  std::size_t last_line = 0;
  while (reader.ReadLine(batch)) {
    const std::size_t r = batch.size() - 1;
    QX_REQUIRE(batch.cells(r) == 1 && batch.line(r) > last_line, Shown(bytes));
    last_line = batch.line(r);
    const std::string_view line = batch.cell(r, 0);
    QX_REQUIRE(line.find('\n') == std::string_view::npos, Shown(bytes));
    CheckLine(line);
    if (batch.size() > 64) batch.Clear();
  }
  return 0;
}
