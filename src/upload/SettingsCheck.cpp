/*
 * Checks one site section for an operator and explains a Host value that finds none. The section
 * goes through the same reading steps as a request, with a callback that collects each fault in a
 * list. Keys are judged against a list that the settings reader itself yields, with edit distance
 * picking a likely spelling. The hint for a Host value assumes that the plain section lookup has
 * already failed. Nothing is kept between calls.
 */
#include "upload/SettingsCheck.h"

#include <algorithm>

#include "platform/Convert.h"
#include "platform/Exceptions.h"
#include "platform/Text.h"
#include "upload/SiteFiles.h"
#include "upload/SiteSettings.h"

namespace sitedrop {
namespace {

// The name part of a Host value and whether a port follows it: "example.org:8080" gives "example.org",
// "[::1]:8080" gives "[::1]"; a bare IPv6 address in brackets has no port.
std::string HostName(const std::string& host, bool& hasPort) {
  const size_t colon = host.rfind(':');
  const size_t bracket = host.rfind(']');
  // The last colon counts only behind the last bracket: in "[::1]" it stands at 2, before the
  // bracket at 4, so there is no port; in "[::1]:8080" it stands at 5. "example.org:" has no
  // digits after the colon and is returned whole.
  hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
            colon + 1 < host.size() && host.find_first_not_of("0123456789", colon + 1) == std::string::npos;
  if (hasPort && host[0] != '[' && host.find(':') != colon) hasPort = false;  // an IPv6 address without brackets
  return hasPort ? host.substr(0, colon) : host;
}

bool IsLoopback(const std::string& name) {
  return name == "127.0.0.1" || name == "[::1]" || SameText(name, "localhost");
}

// Letters inserted, removed or changed to make a into b, ASCII letter case aside.
size_t EditDistance(const std::string& a, const std::string& b) {
  // One row of the distance table is enough: after round i, row[j] is the distance from the first
  // i letters of a to the first j of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is overwritten, as the next column needs it as its diagonal.
      const size_t above = row[j];
      const size_t change = diagonal + (LowerAscii(a[i - 1]) == LowerAscii(b[j - 1]) ? 0 : 1);
      row[j] = std::min({change, above + 1, row[j - 1] + 1});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

TSiteSettings ReadSiteSection(TEnv& env, const TIniFile& ini, const std::string& section,
                              std::vector<TSettingsProblem>& problems) {
  const TSectionValues values =
      ReadSectionValues([&](const char* key, const char* def) { return ini.ReadString(section, key, def); });
  TSiteSettings settings =
      SettingsOfSection(env, values, [&](TSettingsFault fault, const char* key, const std::string& value) {
        problems.push_back(ProblemOf(fault, key, value));
      });
  try {
    // Assigned only once StrToInt has returned, so a refused text leaves MaxSizeKb as it was.
    settings.MaxSizeKb = StrToInt(settings.Maxsize);
  } catch (const EConvertError&) {
    problems.push_back(MaxsizeProblem(settings.Maxsize));
  }
  return settings;
}

std::optional<size_t> FindSiteSection(const std::vector<std::string>& sections, const std::string& host) {
  for (size_t i = 0; i < sections.size(); ++i) {
    if (SameText(sections[i], host)) return i;
  }
  return std::nullopt;
}

std::string SectionHint(const std::vector<std::string>& sections, const std::string& host) {
  bool hasPort = false;
  const std::string name = HostName(host, hasPort);
  if (hasPort) {
    if (const auto i = FindSiteSection(sections, name)) {
      return "section [" + sections[*i] + "] exists: a proxy sending $host (the name without the port) would match it";
    }
  }
  for (const std::string& section : sections) {
    bool sectionHasPort = false;
    // A section without a port is passed over: it was found above if the Host value has a port,
    // and would have matched outright if it has none.
    if (!SameText(HostName(section, sectionHasPort), name) || !sectionHasPort) continue;
    if (hasPort) return "section [" + section + "] exists: it names another port than the Host value";
    return "section [" + section + "] exists: a Host value with the port (a proxy sending $http_host) would match it";
  }
  if (hasPort && IsLoopback(name)) {
    return "a proxy that passes its upstream address (nginx's proxy_pass without proxy_set_header Host) sends this; "
           "have it send the client's Host ($host or $http_host) or name a section after it";
  }
  return std::string();
}

std::vector<std::string> KnownSettingsKeys() {
  std::vector<std::string> keys;
  const auto add = [&](const std::string& key) {
    for (const std::string& known : keys) {
      if (known == key) return;
    }
    keys.push_back(key);
  };
  // The reader is run only for the keys it asks for; each gets its default back and the values are
  // dropped. A key added to ReadSectionValues is thus known here too.
  ReadSectionValues([&](const char* key, const char* def) {
    add(key);
    return std::string(def);
  });
  add("ResumeDir");
  add("ResumeHours");
  return keys;
}

std::vector<TSettingsProblem> UnknownKeys(const std::vector<std::string>& keys) {
  const std::vector<std::string> known = KnownSettingsKeys();
  std::vector<TSettingsProblem> problems;
  for (const std::string& key : keys) {
    const std::string* closest = nullptr;
    // One above the largest distance suggested, since the test below is strict; of equally near
    // keys the first wins.
    size_t distance = 3;
    bool isKnown = false;
    for (const std::string& candidate : known) {
      if (SameText(candidate, key)) {
        isKnown = true;
        break;
      }
      const size_t d = EditDistance(key, candidate);
      // The distance must also be below the key's own length: a key of two letters at distance 2
      // may share no letter with the candidate.
      if (d < distance && d < key.size()) {
        distance = d;
        closest = &candidate;
      }
    }
    if (isKnown) continue;
    problems.push_back({key, closest ? "unknown key; " + *closest + "?" : "unknown key"});
  }
  return problems;
}

}  // namespace sitedrop
