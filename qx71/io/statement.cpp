// Statements: begin, one call per item, end. Output statements build
// records from the template and hand each finished record to the unit's
// destination; input statements take their fields from console lines.
#include <algorithm>

#include "io/integer_text.h"
#include "io/number_field.h"
#include "io/run_state.h"

namespace qx::io {
namespace {

constexpr std::uint16_t kNo = TemplateScanner::kNoDescriptor;

[[noreturn]] void Fail(std::uint16_t code) { IoFailure(IoClass::DataFormat, code); }

Statement& Current() { return Run().statement; }

// Receives what the scanner meets between data descriptors and adds it to the output record, so
// literals and blanks land in order with the item fields.
class RecordBuilder final : public ScanHandler {
 public:
  explicit RecordBuilder(Statement& st) : st_(st) {}
  void Literal(std::string_view text) override { st_.record.append(text); }
  void Blanks(std::int32_t count) override { st_.record.append(static_cast<std::size_t>(count), ' '); }
  void RecordEnd() override {
    SendRecord(*st_.unit, st_.record);
    // The record is cleared only after it has been sent; one template can produce several records,
    // and each starts empty.
    st_.record.clear();
  }

 private:
  Statement& st_;
};

class FieldReader final : public ScanHandler {
 public:
  explicit FieldReader(Statement& st) : st_(st) {}
  void Literal(std::string_view) override {}  // refused by the scanner in input templates
  void Blanks(std::int32_t count) override { st_.pos += static_cast<std::size_t>(count); }
  void RecordEnd() override {
    // The rest of the current line is discarded, and the position restarts because it counts
    // within the new line.
    st_.input = ObtainRecord(kConsoleLine);
    st_.pos = 0;
  }

 private:
  Statement& st_;
};

// The descriptor for the next item; `none` is the code for a template
// without any data descriptor.
DataDescriptor NextDescriptor(std::uint16_t none) {
  // The scanner passes literals, blanks and record ends to the handler before it returns a
  // descriptor, so the record or the input position is already up to date when the caller handles
  // its item.
  Statement& st = Current();
  DataDescriptor d{};
  std::uint16_t code = 0;
  if (st.read) {
    FieldReader reader(st);
    code = st.scanner->Next(reader, d);
  } else {
    RecordBuilder builder(st);
    code = st.scanner->Next(builder, d);
  }
  // kNo is a marker, not a failure code, so it is replaced by the caller's code before the general
  // test could report it.
  if (code == kNo) Fail(none);
  if (code != 0) Fail(code);
  return d;
}

void BeginStatement(UnitEntry& unit, bool read) {
  RunState& run = Run();
  // A fresh Statement drops the record, scanner and list reader of any earlier one. It has to come
  // before BeginScanner, which stores its scanner in it.
  run.statement = Statement{};
  run.statement.unit = &unit;
  run.statement.read = read;
}

void BeginScanner(std::string_view tmpl, std::optional<std::size_t> length, bool input) {
  Statement& st = Current();
  st.scanner.emplace(tmpl, length, input);
  if (const std::uint16_t code = st.scanner->Begin(); code != 0) Fail(code);
}

void PutRealField(double value, RealPrecision precision) {
  const DataDescriptor d = NextDescriptor(1244);
  if (d.kind != 'F' && d.kind != 'E') Fail(1244);
  Current().record += RealField(value, precision, d.kind, d.width, d.digits);
}

}  // namespace

void BeginWrite(std::int32_t unit, std::string_view tmpl) {
  CheckInterruption();
  UnitEntry* entry = unit == 0 ? &ConsoleOutput() : FindUnit(unit);
  if (entry == nullptr) {
    // A write on a unit that is not connected opens it as a blank name would.
    Open(unit, "");
    entry = FindUnit(unit);
  }
  BeginStatement(*entry, false);
  BeginScanner(tmpl, std::nullopt, false);
}

void BeginRead(std::int32_t, std::string_view tmpl, std::size_t length) {
  CheckInterruption();
  BeginStatement(ConsoleInput(), true);
  // The template is checked before the console is touched, so a bad one fails without waiting for
  // a line. The first record is then fetched here, ahead of any item.
  BeginScanner(tmpl, length, true);
  BeginConsoleInput();
  Statement& st = Current();
  st.input = ObtainRecord(kConsoleLine);
  st.pos = 0;
}

void BeginListRead(std::int32_t) {
  CheckInterruption();
  BeginStatement(ConsoleInput(), true);
  BeginConsoleInput();
  // The reader gets the first line and a callback for more, so one list can span several lines. No
  // scanner is set, and EndStatement therefore has no template to finish.
  Current().list.emplace(ObtainRecord(kConsoleLine), [] { return ObtainRecord(kConsoleLine); });
}

void PutInt(std::int32_t value) {
  const DataDescriptor d = NextDescriptor(1241);
  if (d.kind != 'I') Fail(1241);
  const std::optional<std::string> field = IntegerField(value, d.width);
  // A narrow width gives asterisks, not a failure; only the most negative value arrives here
  // without a field.
  if (!field) Fail(1275);
  Current().record += *field;
}

// Widening keeps the value, but the Single mark limits it to seven significant digits.
void PutReal(float value) { PutRealField(static_cast<double>(value), RealPrecision::Single); }
void PutReal(double value) { PutRealField(value, RealPrecision::Double); }

void PutComplex(double re, double im) {
  PutReal(re);
  PutReal(im);
}

void PutChars(std::string_view text) {
  const DataDescriptor d = NextDescriptor(1246);
  if (d.kind != 'A') Fail(1246);
  std::string& record = Current().record;
  // A negative width means the text is taken whole. Otherwise it is right-justified or cut to its
  // leftmost characters: "AB" in width 4 gets two blanks in front, "ABCDE" in width 3 becomes
  // "ABC".
  if (d.width < 0) {
    record += text;
  } else {
    const auto w = static_cast<std::size_t>(d.width);
    if (text.size() < w) record.append(w - text.size(), ' ');
    record += text.substr(0, w);
  }
}

void GetInt(std::int32_t& value) {
  const DataDescriptor d = NextDescriptor(1241);
  if (d.kind != 'I') Fail(1241);
  Statement& st = Current();
  // Reading into a local leaves the caller's variable unchanged when the field is refused.
  std::int32_t read = 0;
  if (const std::uint16_t code = ReadIntegerField(st.input, st.pos, d.width, read); code != 0) {
    Fail(code);
  }
  value = read;
}

void GetChars(std::span<char> value) {
  const DataDescriptor d = NextDescriptor(1246);
  if (d.kind != 'A') Fail(1246);
  Statement& st = Current();
  ReadCharField(st.input, st.pos, d.width, value);
}

void GetReal(float& value) {
  Statement& st = Current();
  // The list exists only after BeginListRead, so this call must not follow BeginRead.
  if (const std::optional<InputFailure> failure = st.list->ReadReal(value)) {
    IoFailure(static_cast<IoClass>(failure->cls), failure->code);
  }
}

void EndStatement() {
  RunState& run = Run();
  Statement& st = run.statement;
  if (st.scanner) {
    std::uint16_t code = 0;
    if (st.read) {
      FieldReader reader(st);
      code = st.scanner->Finish(reader);
    } else {
      RecordBuilder builder(st);
      code = st.scanner->Finish(builder);
    }
    // Running out of descriptors is the normal end here, unlike in NextDescriptor, where an item
    // is still waiting for one.
    if (code != 0 && code != kNo) Fail(code);
    // A statement always ends a record, even an empty one.
    if (!st.read) SendRecord(*st.unit, st.record);
  }
  run.statement = Statement{};
}

}  // namespace qx::io
