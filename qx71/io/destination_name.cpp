#include "io/destination_name.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qx::io {
namespace {

// Codes of the class "File name".
constexpr std::uint16_t kExtensionTooLong{1002};
constexpr std::uint16_t kFileNamePartLength{1005};
constexpr std::uint16_t kBadNameText{1007};

constexpr std::size_t kMaxNameLength{21};
constexpr std::size_t kMaxFileNameLength{8};
constexpr std::size_t kMaxExtensionLength{3};

constexpr std::string_view kAllowedPunctuation{"!#$%&'()-.:<>@[\\]^_`{|}~"};
constexpr std::string_view kPartEnds{":."};

struct Device {
  std::string_view name;
  DestinationKind kind;
};
constexpr std::array<Device, 5> kDevices{{
    {"USER", DestinationKind::Console},
    {"CON", DestinationKind::Console},
    {"LPT1", DestinationKind::Printer},
    {"PRN", DestinationKind::Printer},
    {"LINE", DestinationKind::Serial},
}};

std::string_view WithoutTrailingBlanks(std::string_view name) {
  const std::size_t last = name.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : name.substr(0, last + 1);
}

bool IsAllowed(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 128) {
    return byte <= 252;
  }
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || kAllowedPunctuation.find(c) != std::string_view::npos;
}

// Only the letters a to z have an upper-case form; every other byte stays.
unsigned char UpperCase(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 'a' && byte <= 'z' ? static_cast<unsigned char>(byte - ('a' - 'A')) : byte;
}

// The end of the part that starts at `from`: the next ":" or ".", or the end of the name.
std::size_t PartEnd(std::string_view name, std::size_t from) {
  return std::min(name.find_first_of(kPartEnds, from), name.size());
}

DestinationKind KindOf(std::string_view file) {
  if (file.size() > 4) {
    return DestinationKind::Disk;
  }
  for (const Device& device : kDevices) {
    if (std::equal(file.begin(), file.end(), device.name.begin(), device.name.end(),
                   [](char typed, char stored) { return UpperCase(typed) == stored; })) {
      return device.kind;
    }
  }
  return DestinationKind::Disk;
}

}  // namespace

std::string DestinationName::HostName() const {
  return extension.empty() ? file : file + "." + extension;
}

std::string ReportedName(std::string_view name) {
  return std::string{WithoutTrailingBlanks(name).substr(0, kMaxNameLength)};
}

std::uint16_t ParseDestinationName(std::string_view typed, DestinationName& out) {
  const std::string_view name = WithoutTrailingBlanks(typed);
  if (name.size() > kMaxNameLength || !std::all_of(name.begin(), name.end(), IsAllowed)) {
    return kBadNameText;
  }

  // A drive is a single character from A upward before a ":": "a:X" and "[:X" name drives
  // 1 and 27, while "@:X" and "1:X" have no drive and are the file names "@" and "1".
  std::int32_t drive{0};
  std::size_t file_begin{0};
  if (PartEnd(name, 0) == 1 && name[1] == ':' && UpperCase(name[0]) >= 'A') {
    drive = std::int32_t{UpperCase(name[0])} - std::int32_t{'A'} + 1;
    file_begin = 2;
  }

  // Whatever follows a file name part that ends at ":" is ignored: "PRN:.TXT" is "PRN".
  const std::size_t file_end = PartEnd(name, file_begin);
  const std::string_view file = name.substr(file_begin, file_end - file_begin);
  if (file.empty() || file.size() > kMaxFileNameLength) {
    return kFileNamePartLength;
  }

  // The extension is the part after a "."; a further part is ignored: "A.B.C" is "A.B".
  std::string_view extension;
  if (file_end < name.size() && name[file_end] == '.') {
    const std::size_t extension_begin = file_end + 1;
    extension = name.substr(extension_begin, PartEnd(name, extension_begin) - extension_begin);
    if (extension.size() > kMaxExtensionLength) {
      return kExtensionTooLong;
    }
  }

  out = DestinationName{KindOf(file), drive, std::string{file}, std::string{extension}};
  return 0;
}

bool WordBuffer::Empty() const { return pos_ >= text_.size(); }

void WordBuffer::Fill(std::string text) {
  text_ = std::move(text);
  pos_ = 0;
}

void WordBuffer::Clear() { Fill(std::string{}); }

std::optional<std::string> WordBuffer::TakeWord() {
  const std::size_t start = std::min(text_.find_first_not_of(' ', pos_), text_.size());
  if (start == text_.size() || text_[start] == ',') {
    Clear();
    return std::nullopt;
  }
  const std::size_t end = std::min(text_.find_first_of(" ,", start), text_.size());
  std::string word = text_.substr(start, end - start);

  // "A ,B": the comma after the blanks still ends the word and is consumed. Without a
  // comma the blanks stay, so " A " leaves " " and the next blank name finds no word.
  const std::size_t after_blanks = std::min(text_.find_first_not_of(' ', end), text_.size());
  pos_ = after_blanks < text_.size() && text_[after_blanks] == ',' ? after_blanks + 1 : end;
  return word;
}

}  // namespace qx::io
