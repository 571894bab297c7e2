// The one door into the runtime. Program units call only what is declared
// here: statements (begin, one call per item, end), the open of the report
// unit, the bookkeeping that the failure report shows, the checked
// arithmetic, the failures and the stop.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qx::platform {
class Host;
}

namespace qx::io {

// Input/output failure classes; the number is the status of the report.
enum class IoClass : std::uint16_t {
  HardData = 1,
  DeviceName = 2,
  Operation = 3,
  FileSystem = 4,
  DeviceOffline = 5,
  LostFile = 6,
  FileName = 7,
  DeviceFull = 8,
  UnknownDevice = 9,
  FileNotFound = 10,
  ProtectedFile = 11,
  FileInUse = 12,
  FileNotOpen = 13,
  DataFormat = 14,
  LineTooLong = 15,
  Blocking = 16,
  ListDirected = 17,
};

// --- Run ---------------------------------------------------------------

// Binds the runtime to its host and creates the two console units with the
// console phase fresh. Called once before MAIN (and by tests before each
// run they drive).
void StartRun(platform::Host& host);

// --- Unit contexts and line numbers (shown by the failure report) -------

void UnitStart(std::string_view name);
void UnitReturn();
void SetLine(std::uint16_t line);

// A program unit's context for as long as the unit runs: the first line
// number is set before the context is pushed, as the failure report expects.
class UnitScope {
 public:
  UnitScope(std::string_view name, std::uint16_t first_line) {
    SetLine(first_line);
    UnitStart(name);
  }
  ~UnitScope() { UnitReturn(); }
  UnitScope(const UnitScope&) = delete;
  UnitScope& operator=(const UnitScope&) = delete;
};

// --- Statements ----------------------------------------------------------

void BeginWrite(std::int32_t unit, std::string_view tmpl);
// A formatted read; the template must be complete within `length`.
void BeginRead(std::int32_t unit, std::string_view tmpl, std::size_t length);
// A free-form (list-directed) read of reals.
void BeginListRead(std::int32_t unit);

void PutInt(std::int32_t value);
void PutReal(float value);
void PutReal(double value);
void PutComplex(double re, double im);
void PutChars(std::string_view text);

void GetInt(std::int32_t& value);
void GetChars(std::span<char> value);
void GetReal(float& value);

void EndStatement();

// --- The report unit --------------------------------------------------------

void Open(std::int32_t unit, std::string_view name);

// --- Checked arithmetic -------------------------------------------------------

// 32-bit addition of the program units; overflow is failure 2201.
std::int32_t AddChecked(std::int32_t a, std::int32_t b);

// Real arithmetic reports division by zero (2100), overflow (2101) and
// invalid operations (2136). RealClear forgets earlier exceptions;
// RealCheck reports the first kind found since then. Pass the values just
// computed, so that they are computed before the test.
void RealClear();
void RealCheck(double v0 = 0.0, double v1 = 0.0, double v2 = 0.0, double v3 = 0.0);
// The exponential refuses arguments from about 22712.7 on (2103); the
// logarithm refuses zero and negative arguments (2105).
double ExpChecked(double x);
double LnChecked(double x);

// --- Ends of the run -------------------------------------------------------------

[[noreturn]] void IoFailure(IoClass cls, std::uint16_t code);
[[noreturn]] void RunTimeFailure(std::uint16_t code);
[[noreturn]] void Stop();

// --- Conveniences that expand to exactly begin, one item each, end ----------------

struct ComplexItem {
  double re;
  double im;
};

inline void Put(std::int32_t v) { PutInt(v); }
inline void Put(float v) { PutReal(v); }
inline void Put(double v) { PutReal(v); }
inline void Put(ComplexItem v) { PutComplex(v.re, v.im); }

template <typename... Items>
void WRITE(std::int32_t unit, std::string_view tmpl, const Items&... items) {
  BeginWrite(unit, tmpl);
  (Put(items), ...);
  EndStatement();
}

}  // namespace qx::io
