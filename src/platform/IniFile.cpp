/*
 * Answers questions about INI text by scanning it from the top on each call, keeping no parsed
 * form between calls. Each lookup hands ForEachLine a lambda that trims the line, tracks the
 * section it is in and returns false once the answer is settled. Names are compared with SameText
 * throughout, so all three lookups agree on what matches.
 */
#include "platform/IniFile.h"

#include "platform/Text.h"

namespace sitedrop {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The name of a section line (its first non-blank byte is "["): up to the line's last "]", trimmed.
std::string_view SectionName(std::string_view line) {
  // A header without "]" still counts: "[abc" names abc.
  const size_t close = line.rfind(']');
  return Trim(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
}

std::string Unquote(std::string_view value) {
  // The size test keeps a lone quote from serving as both ends. One pair at most is removed.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  // Cut after unquoting, so the outer quotes do not use up the limit.
  if (value.size() > kIniValueLimit) value = value.substr(0, kIniValueLimit);
  return std::string(value);
}

}  // namespace

std::string FindIniValue(std::string_view text, std::string_view section, std::string_view ident,
                         const std::string& def) {
  enum class Where { Before, Inside, After } where = Where::Before;
  std::string result = def;
  ForEachLine(text, [&](std::string_view raw) {
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() == ';') return true;
    if (line.front() == '[') {
      // The next header ends the search, so a later section of the same name is not read.
      if (where == Where::Inside) {
        where = Where::After;
        return false;
      }
      if (SameText(SectionName(line), section)) where = Where::Inside;
      return true;
    }
    if (where != Where::Inside) return true;
    // Split at the first "=": a=b=c gives the value b=c.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    if (!SameText(Trim(line.substr(0, eq)), ident)) return true;
    // Trimmed before unquoting, so blanks inside quotes survive.
    result = Unquote(Trim(line.substr(eq + 1)));
    return false;
  });
  return result;
}

std::vector<std::string> FindIniSections(std::string_view text) {
  std::vector<std::string> names;
  ForEachLine(text, [&](std::string_view raw) {
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() != '[') return true;
    const std::string_view name = SectionName(line);
    // A repeated section is listed once, in its first spelling.
    for (const std::string& known : names) {
      if (SameText(known, name)) return true;
    }
    names.emplace_back(name);
    return true;
  });
  return names;
}

std::vector<std::string> FindIniKeys(std::string_view text, std::string_view section) {
  std::vector<std::string> names;
  bool inside = false;
  ForEachLine(text, [&](std::string_view raw) {
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() == ';') return true;
    if (line.front() == '[') {
      if (inside) return false;
      inside = SameText(SectionName(line), section);
      return true;
    }
    const size_t eq = line.find('=');
    if (!inside || eq == std::string_view::npos) return true;
    const std::string_view name = Trim(line.substr(0, eq));
    for (const std::string& known : names) {
      if (SameText(known, name)) return true;
    }
    names.emplace_back(name);
    return true;
  });
  return names;
}

}  // namespace sitedrop
