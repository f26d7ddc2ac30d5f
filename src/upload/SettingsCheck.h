// The site settings as an operator's check sees them: every problem of a section at once, read from the file
// with TIniFile (a request's settings step shows the last one and reports them all in a TSettingsReport), and
// which section a Host value finds.
#ifndef SITEDROP_UPLOAD_SETTINGSCHECK_H
#define SITEDROP_UPLOAD_SETTINGSCHECK_H

#include <optional>
#include <string>
#include <vector>

#include "platform/Env.h"
#include "platform/IniFile.h"
#include "upload/SiteSettings.h"
#include "upload/UploadTypes.h"

namespace sitedrop {

// Reads section of ini as LoadSiteSettings does (ReadSectionValues, SettingsOfSection): the same keys and defaults,
// DirRoot's slashes turned into backslashes and HttpRoot's backslashes into slashes, the existence test of
// PageOk and PageError as written (asked of env), Maxsize through StrToInt. Returns the settings and
// appends to problems, in that order, one entry per test the settings step would fail and one for a
// Maxsize that it would refuse (MaxSizeKb then stays 0). Throws only allocation failures. Thread-safe.
TSiteSettings ReadSiteSection(TEnv& env, const TIniFile& ini, const std::string& section,
                              std::vector<TSettingsProblem>& problems);

// The index in sections of the one a request with this Host value reads: the first whose name matches it
// as the reader matches names (ASCII letter case aside). None when no name matches.
std::optional<size_t> FindSiteSection(const std::vector<std::string>& sections, const std::string& host);

// For a Host value that finds no section: a hint in English naming a section that a differently configured
// proxy would reach (the same name with or without a port), or the proxy setting that a loopback address
// suggests. Empty when there is nothing to suggest.
std::string SectionHint(const std::vector<std::string>& sections, const std::string& host);

// The keys a section may hold, as the settings step reads them (ReadSectionValues), and those of the
// resumable uploads (ResumeDir, ResumeHours), each once.
std::vector<std::string> KnownSettingsKeys();

// One problem per name in keys (a section's key names, FindIniKeys) that is no known key (letter case
// aside): "unknown key", and when a known key is near it (at most two letters inserted, removed or
// changed), "unknown key; <known>?" ("Maxsise: unknown key; Maxsize?").
std::vector<TSettingsProblem> UnknownKeys(const std::vector<std::string>& keys);

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_SETTINGSCHECK_H
