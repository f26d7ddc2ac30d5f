#include "platform/WindowsNames.h"

#include "platform/Text.h"

namespace sitedrop {
namespace {

// The port digits the system reserves after COM and LPT: 1 to 9, and in the ANSI code page the superscript
// digits one, two and three (0xB9, 0xB2, 0xB3), which Windows reserves as well.
bool IsPortDigit(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= '1' && u <= '9') || u == 0xB9 || u == 0xB2 || u == 0xB3;
}

bool IsDeviceName(std::string_view base) {
  static const std::string_view kPlain[] = {"CON", "PRN", "AUX", "NUL"};
  for (const auto name : kPlain) {
    if (SameText(base, name)) return true;
  }
  return base.size() == 4 && (SameText(base.substr(0, 3), "COM") || SameText(base.substr(0, 3), "LPT")) &&
         IsPortDigit(base[3]);
}

}  // namespace

std::string_view LastPathComponent(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool WindowsKeepsFileName(std::string_view name) {
  if (name.empty()) return true;
  if (name.back() == '.' || name.back() == ' ') return false;
  // The device test looks at the name before its first dot, as the system does, with the blanks that
  // precede the dot dropped ("nul .txt" is the device too).
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return !IsDeviceName(base);
}

bool WindowsKeepsUtf8FileName(std::string_view name) {
  // The superscripts become their ANSI bytes. No other byte can then pass for one: in UTF-8 a lone 0xB9,
  // 0xB2 or 0xB3 follows another lead byte, which leaves the base too long for a device name.
  std::string ansi;
  ansi.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
    if (static_cast<unsigned char>(name[i]) == 0xC2 && (next == 0xB9 || next == 0xB2 || next == 0xB3)) {
      ansi += static_cast<char>(next);
      ++i;
    } else {
      ansi += name[i];
    }
  }
  return WindowsKeepsFileName(ansi);
}

}  // namespace sitedrop
