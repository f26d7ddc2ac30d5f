#include "upload/SettingsCheck.h"

#include "platform/Convert.h"
#include "platform/Exceptions.h"
#include "upload/SiteFiles.h"
#include "upload/SiteSettings.h"

namespace sitedrop {
namespace {

// The name part of a Host value and whether a port follows it: "example.org:8080" gives "example.org",
// "[::1]:8080" gives "[::1]"; a bare IPv6 address in brackets has no port.
std::string HostName(const std::string& host, bool& hasPort) {
  const size_t colon = host.rfind(':');
  const size_t bracket = host.rfind(']');
  hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
            colon + 1 < host.size() && host.find_first_not_of("0123456789", colon + 1) == std::string::npos;
  if (hasPort && host[0] != '[' && host.find(':') != colon) hasPort = false;  // an IPv6 address without brackets
  return hasPort ? host.substr(0, colon) : host;
}

bool IsLoopback(const std::string& name) {
  return name == "127.0.0.1" || name == "[::1]" || SameIniName(name, "localhost");
}

}  // namespace

TSiteSettings ReadSiteSection(TEnv& env, const TIniFile& ini, const std::string& section,
                              std::vector<TSettingsProblem>& problems) {
  const TSectionValues values =
      ReadSectionValues([&](const char* key, const char* def) { return ini.ReadString(section, key, def); });
  TSiteSettings settings =
      SettingsOfSection(env, values, [&](TSettingsFault fault, const char* key, const std::string& value) {
        problems.push_back({key, fault == TSettingsFault::KeyEmpty ? "missing or empty" : value + " not found"});
      });
  try {
    settings.MaxSizeKb = StrToInt(settings.Maxsize);
  } catch (const EConvertError&) {
    problems.push_back({"Maxsize", "'" + settings.Maxsize + "' is no whole number"});
  }
  return settings;
}

std::optional<size_t> FindSiteSection(const std::vector<std::string>& sections, const std::string& host) {
  for (size_t i = 0; i < sections.size(); ++i) {
    if (SameIniName(sections[i], host)) return i;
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
    if (!SameIniName(HostName(section, sectionHasPort), name) || !sectionHasPort) continue;
    if (hasPort) return "section [" + section + "] exists: it names another port than the Host value";
    return "section [" + section + "] exists: a Host value with the port (a proxy sending $http_host) would match it";
  }
  if (hasPort && IsLoopback(name)) {
    return "a proxy that passes its upstream address (nginx's proxy_pass without proxy_set_header Host) sends this; "
           "have it send the client's Host ($host or $http_host) or name a section after it";
  }
  return std::string();
}

}  // namespace sitedrop
