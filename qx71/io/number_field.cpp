#include "io/number_field.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <limits>
#include <string_view>

namespace qx::io {
namespace {

constexpr std::uint64_t kFractionMask{(std::uint64_t{1} << 52) - 1};
constexpr std::uint64_t kHiddenBit{std::uint64_t{1} << 52};
// The value that invalid operations produce; it alone prints as #IND.
constexpr std::uint64_t kIndefinite{0xFFF8000000000000};

// A non-negative integer wide enough for any finite double scaled to an
// integer: the smallest denormal's mantissa times 5^1074 needs 2547 bits.
class WideInt {
 public:
  explicit WideInt(std::uint64_t value)
      : limbs_{static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)} {
    Trim();
  }

  [[nodiscard]] bool IsZero() const { return size_ == 0; }

  void Multiply(std::uint32_t factor) {
    std::uint64_t carry{0};
    for (std::size_t i = 0; i < size_; ++i) {
      const std::uint64_t t{std::uint64_t{limbs_[i]} * factor + carry};
      limbs_[i] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) limbs_[size_++] = static_cast<std::uint32_t>(carry);
  }

  void ShiftLeft(std::int32_t bits) {
    const auto whole = static_cast<std::size_t>(bits / 32);
    const auto part = static_cast<std::uint32_t>(bits % 32);
    if (whole != 0) {
      std::copy_backward(limbs_.begin(), limbs_.begin() + static_cast<std::ptrdiff_t>(size_),
                         limbs_.begin() + static_cast<std::ptrdiff_t>(size_ + whole));
      std::fill_n(limbs_.begin(), whole, 0U);
      size_ += whole;
    }
    if (part != 0) {
      std::uint32_t carry{0};
      for (std::size_t i = whole; i < size_; ++i) {
        const std::uint32_t limb{limbs_[i]};
        limbs_[i] = (limb << part) | carry;
        carry = limb >> (32 - part);
      }
      if (carry != 0) limbs_[size_++] = carry;
    }
  }

  // Divides in place and returns the remainder.
  std::uint32_t Divide(std::uint32_t divisor) {
    std::uint64_t rest{0};
    for (std::size_t i = size_; i-- > 0;) {
      const std::uint64_t t{(rest << 32) | limbs_[i]};
      limbs_[i] = static_cast<std::uint32_t>(t / divisor);
      rest = t % divisor;
    }
    Trim();
    return static_cast<std::uint32_t>(rest);
  }

 private:
  void Trim() {
    while (size_ > 0 && limbs_[size_ - 1] == 0) --size_;
  }

  std::array<std::uint32_t, 82> limbs_{};
  std::size_t size_{2};
};

// All significant decimal digits of mantissa × 2^exponent (mantissa > 0),
// and the decimal exponent p with value = 0.digits × 10^p.
struct ExactDecimal {
  std::string digits;
  std::int32_t exponent;
};

ExactDecimal ExpandExactly(std::uint64_t mantissa, std::int32_t exponent) {
  WideInt n{mantissa};
  std::int32_t point{0};  // value = n × 10^-point
  if (exponent >= 0) {
    n.ShiftLeft(exponent);
  } else {
    // m × 2^-k = m × 5^k × 10^-k; 5^13 is the largest power that fits a limb.
    point = -exponent;
    for (std::int32_t k = point; k > 0; k -= 13) {
      constexpr std::array<std::uint32_t, 14> kPowersOf5{
          1,     5,      25,      125,     625,      3125,      15625,
          78125, 390625, 1953125, 9765625, 48828125, 244140625, 1220703125};
      n.Multiply(kPowersOf5[static_cast<std::size_t>(std::min(k, 13))]);
    }
  }
  std::string reversed;
  while (!n.IsZero()) {
    std::uint32_t chunk{n.Divide(1'000'000'000)};
    for (int i = 0; i < 9; ++i) {
      reversed.push_back(static_cast<char>('0' + chunk % 10));
      chunk /= 10;
    }
  }
  while (reversed.back() == '0') reversed.pop_back();
  const auto count = static_cast<std::int32_t>(reversed.size());
  return {std::string(reversed.rbegin(), reversed.rend()), count - point};
}

// The magnitude is 0.digits × 10^exponent; zero is "0" with exponent 0.
struct Decimal {
  std::string digits;
  std::int32_t exponent{0};
  bool negative{false};
};

// Adds one at the last digit, carrying left. True when the carry leaves the
// first digit (all nines, or no digits at all): the caller then has 1 at one
// place higher.
bool AddOneAtLast(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return false;
    }
    *it = '0';
  }
  return true;
}

void DropTrailingZeros(std::string& digits) {
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
}

// Keeps the first n digits, rounding half up on the first digit dropped.
// F9.0: "25" at n = 1 -> "3"; "5" at n = 0 -> "1" one place higher.
void KeepDigits(Decimal& x, std::int32_t n) {
  if (n < 0) {
    x.digits.clear();
    return;
  }
  const auto keep = static_cast<std::size_t>(n);
  if (x.digits.size() > keep) {
    const bool up{x.digits[keep] >= '5'};
    x.digits.resize(keep);
    if (up && AddOneAtLast(x.digits)) {
      x.digits = "1";
      ++x.exponent;
    }
  }
  DropTrailingZeros(x.digits);
}

// The first 16 significant digits of the exact value, rounded half up at the
// 16th. This first rounding is what decides values near a boundary:
// 2.4999999999999996 becomes 25, so F9.0 later prints it as 3.
Decimal Expand(std::uint64_t bits) {
  Decimal x;
  x.negative = (bits >> 63) != 0;
  const std::uint64_t fraction{bits & kFractionMask};
  const auto biased = static_cast<std::int32_t>((bits >> 52) & 0x7FF);
  if (biased == 0 && fraction == 0) {
    x.digits = "0";
    return x;
  }
  const std::uint64_t mantissa{biased == 0 ? fraction : fraction | kHiddenBit};
  const std::int32_t exponent{(biased == 0 ? 1 : biased) - 1075};
  ExactDecimal exact{ExpandExactly(mantissa, exponent)};
  x.digits = std::move(exact.digits);
  x.exponent = exact.exponent;
  KeepDigits(x, 16);
  return x;
}

// A value whose rounded digits are gone prints as zero, without a sign:
// -0.04 in F9.1 is "       .0".
void ApplyZeroTest(Decimal& x) {
  if (x.digits.empty() || x.digits.front() == '0') {
    x.digits.clear();
    x.exponent = 0;
    x.negative = false;
  }
}

// Sign, integer digits, point, d fraction digits; no zero before the point
// unless there are no fraction digits: 0.5 in F9.1 is ".5", zero in F9.0 "0.".
std::string LayoutF(const Decimal& x, std::int32_t d) {
  std::int32_t integer_digits{x.exponent > 0 ? x.exponent : 0};
  if (integer_digits == 0 && d == 0) integer_digits = 1;
  const std::int32_t leading_zeros{x.exponent < 0 ? -x.exponent : 0};
  const auto digit_at = [&](std::int32_t k) {
    const std::int32_t i{k - leading_zeros};
    return i >= 0 && static_cast<std::size_t>(i) < x.digits.size()
               ? x.digits[static_cast<std::size_t>(i)]
               : '0';
  };
  std::string field;
  field.reserve(static_cast<std::size_t>(integer_digits) + static_cast<std::size_t>(d) + 2);
  if (x.negative) field.push_back('-');
  for (std::int32_t k = 0; k < integer_digits; ++k) field.push_back(digit_at(k));
  field.push_back('.');
  for (std::int32_t k = integer_digits; k < integer_digits + d; ++k) field.push_back(digit_at(k));
  return field;
}

// Sign, point, d mantissa digits, then E and a signed two-digit exponent;
// beyond +-99 the exponent takes three digits and the E is left out:
// 1.0E100 in E10.4 is " .1000+101".
std::string LayoutE(const Decimal& x, std::int32_t d) {
  std::string field;
  field.reserve(static_cast<std::size_t>(d) + 6);
  if (x.negative) field.push_back('-');
  field.push_back('.');
  const auto places = static_cast<std::size_t>(d);
  field.append(x.digits, 0, places);
  field.append(places - std::min(x.digits.size(), places), '0');
  const std::int32_t p{x.exponent};
  const std::int32_t magnitude{p < 0 ? -p : p};
  const bool wide{magnitude > 99};
  if (!wide) field.push_back('E');
  field.push_back(p < 0 ? '-' : '+');
  if (wide) field.push_back(static_cast<char>('0' + magnitude / 100));
  field.push_back(static_cast<char>('0' + magnitude / 10 % 10));
  field.push_back(static_cast<char>('0' + magnitude % 10));
  return field;
}

// Right-justified in w columns, or w asterisks when it needs more.
std::string FitWidth(std::string field, std::int32_t w) {
  const auto width = static_cast<std::size_t>(w);
  if (field.size() > width) return std::string(width, '*');
  field.insert(0, width - field.size(), ' ');
  return field;
}

// An asterisk and the kind, then asterisks to w columns, cut to w when
// shorter: +-infinity in F9.1 is "*#INF****", in F3.1 "*#I".
std::string NonFinite(std::uint64_t bits, std::int32_t w) {
  const std::string_view text{bits == kIndefinite           ? "*#IND"
                              : (bits & kFractionMask) == 0 ? "*#INF"
                                                            : "*#NAN"};
  std::string field{text.substr(0, static_cast<std::size_t>(w))};
  field.resize(static_cast<std::size_t>(w), '*');
  return field;
}

}  // namespace

std::optional<std::string> IntegerField(std::int32_t value, std::int32_t w) {
  if (value == std::numeric_limits<std::int32_t>::min()) return std::nullopt;
  std::array<char, 12> text{};
  const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
  return FitWidth(std::string(text.data(), end), w);
}

std::string RealField(double value, RealPrecision precision, char form, std::int32_t w,
                      std::int32_t d) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if (((bits >> 52) & 0x7FF) == 0x7FF) return NonFinite(bits, w);
  Decimal x{Expand(bits)};
  // F keeps the digits down to the d-th place after the point, E keeps d;
  // either is capped at what the item can hold.
  const std::int32_t cap{precision == RealPrecision::Single ? 7 : 16};
  const std::int32_t wanted{form == 'E' ? d : d + x.exponent};
  KeepDigits(x, std::min(wanted, cap));
  ApplyZeroTest(x);
  return FitWidth(form == 'E' ? LayoutE(x, d) : LayoutF(x, d), w);
}

}  // namespace qx::io
