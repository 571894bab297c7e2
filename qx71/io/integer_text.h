// The integer conversion and the two fields of a formatted console read:
// the I descriptor (an integer from the answer line) and the A descriptor
// (characters from it). Pure functions on the input record; the statement
// layer obtains the record and raises the failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qx::io {

// Reads a whole text as a 32-bit integer: leading blanks and tabs, an
// optional sign, an optional radix prefix b# (b in decimal, at most 36; a
// bare "#" is 16), digits 0-9, A-Z, a-z (10-35), then only blanks or tabs.
// The sign is applied at the end, so the range is -2147483647..2147483647.
// A sign or a prefix without digits gives 0: "-" and "16#" are both 0.
// Returns false (value unchanged) for an empty text, a digit not below the
// radix, any other character, a second "#", a radix above 36 or an overflow.
bool ConvertInteger(std::string_view text, std::int32_t& value);

// The I descriptor of width `width`, starting at the 0-based `pos` of
// `record`. Blanks and tabs inside the record count as zeros, positions
// beyond its end are blanks that are skipped, a comma ends the field early
// (pos then stops just after the comma; otherwise it advances by width),
// and leading zeros are dropped. Returns 0 with value set (0 for a field
// without digits), 1274 when the conversion fails, or 1251 when more than
// 36 digit characters are gathered; on failure value is unchanged.
std::uint16_t ReadIntegerField(std::string_view record, std::size_t& pos,
                               std::int32_t width, std::int32_t& value);

// The A descriptor of width `width` (negative: the variable's length) into
// `value`. A field at least as wide as the variable keeps its last
// value.size() characters; a narrower one fills the front and pads with
// blanks. Characters are stored as typed; positions beyond the record give
// blanks. pos advances by the width.
void ReadCharField(std::string_view record, std::size_t& pos,
                   std::int32_t width, std::span<char> value);

}  // namespace qx::io
