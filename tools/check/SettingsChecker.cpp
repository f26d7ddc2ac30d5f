#include "SettingsChecker.h"

#include <optional>

#include "DirectoryProbe.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "upload/ResultPages.h"
#include "upload/SettingsCheck.h"

namespace sitedrop::check {
namespace {

struct TArguments {
  std::optional<std::string> Host;
  std::string File;
  bool Help = false;
};

// A command line the program cannot run with.
struct EUsage {
  std::string Message;
};

// Throws EUsage.
TArguments ParseArguments(const std::vector<std::string>& args) {
  TArguments parsed;
  bool haveFile = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.Help = true;
    } else if (arg == "--host") {
      if (i + 1 >= args.size()) throw EUsage{"--host needs a value"};
      parsed.Host = args[++i];
    } else if (arg.rfind("--host=", 0) == 0) {
      parsed.Host = arg.substr(7);
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw EUsage{"unknown option " + arg};
    } else if (haveFile) {
      throw EUsage{"more than one settings file: " + parsed.File + ", " + arg};
    } else {
      parsed.File = arg;
      haveFile = true;
    }
  }
  if (!parsed.Help && !haveFile) throw EUsage{"no settings file given"};
  return parsed;
}

bool IsRelative(const std::string& path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return false;
  return !(path.size() >= 2 && path[1] == ':');
}

std::string RelativeNote(const std::string& path) {
  return IsRelative(path) ? " (a relative path is taken from the server's working directory)" : "";
}

bool HasBlank(const std::string& text) { return text.find_first_of(" \t") != std::string::npos; }

// The checks beyond what the settings step of a request tests.
void CheckExtensions(const std::string& list, std::vector<TSettingsProblem>& problems) {
  if (list.empty() || list == "*") return;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (HasBlank(item)) {
      problems.push_back({"Extensions", "item '" + item + "' holds a blank, so no name matches it"});
    } else if (item.find('.') != std::string::npos) {
      problems.push_back({"Extensions", "item '" + item + "' holds a dot: list extensions without their dot"});
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

void CheckDirRoot(const std::string& dirRoot, std::vector<TSettingsProblem>& problems) {
  if (dirRoot.empty()) return;
  const std::string shown = SystemPath(dirRoot);
  if (!DirectoryExists(dirRoot)) {
    problems.push_back({"DirRoot", shown + " is no directory" + RelativeNote(shown)});
  } else if (!DirectoryWritable(dirRoot)) {
    problems.push_back({"DirRoot", shown + " is not writable by this user"});
  }
}

// A template the settings step found: it must be readable and hold its placeholder.
void CheckTemplate(const char* key, const std::string& path, const char* placeholder,
                   std::vector<TSettingsProblem>& problems) {
  if (path.empty() || !FileExists(path)) return;  // reported by the settings step's own test
  std::string page;
  try {
    page = LoadPageText(path);
  } catch (const Exception&) {
    problems.push_back({key, path + " cannot be read"});
    return;
  }
  if (page.find(placeholder) == std::string::npos) {
    problems.push_back({key, path + " has no " + placeholder});
  }
}

std::vector<TSettingsProblem> CheckSection(const TIniFile& ini, const std::string& section) {
  std::vector<TSettingsProblem> problems;
  const TSiteSettings settings = ReadSiteSection(ini, section, problems);
  for (TSettingsProblem& problem : problems) {
    if ((problem.Key == "PageOk" || problem.Key == "PageError") && problem.Text != "missing or empty") {
      problem.Text += RelativeNote(problem.Key == "PageOk" ? settings.PageOk : settings.PageError);
    }
  }
  CheckExtensions(settings.Extensions, problems);
  CheckDirRoot(settings.DirRoot, problems);
  CheckTemplate("PageOk", settings.PageOk, "%TARGET%", problems);
  CheckTemplate("PageError", settings.PageError, "%ERROR%", problems);
  return problems;
}

}  // namespace

std::string UsageText() {
  return "usage: sitedrop-check [--host VALUE] FILE\n"
         "Reads the settings file FILE as the sitedrop library reads it and reports, one line each, what is\n"
         "wrong in each section: a key missing or empty, a Maxsize that is no whole number, a DirRoot that is\n"
         "no directory or not writable by this user, a template missing, unreadable or without its\n"
         "placeholder (%TARGET% in PageOk, %ERROR% in PageError), an Extensions item with a blank or a dot.\n"
         "  --host VALUE  also tell which section a request with this Host value uses, or why none\n"
         "  --help        print this text\n"
         "Exit status: 0 when every section is sound, 1 otherwise, 2 for a usage error.\n";
}

int RunSettingsCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  TArguments parsed;
  try {
    parsed = ParseArguments(args);
  } catch (const EUsage& e) {
    err << "sitedrop-check: " << e.Message << "\n" << UsageText();
    return 2;
  }
  if (parsed.Help) {
    out << UsageText();
    return 0;
  }
  const std::string& file = parsed.File;
  std::string text;
  if (!FileExists(file) || !TryReadFile(file, text)) {
    out << file << ": cannot be read\n";
    return 1;
  }
  const TIniFile ini(AbsolutePath(file));
  const std::vector<std::string> sections = ini.ReadSections();
  bool sound = true;
  if (sections.empty()) {
    out << file << ": no section, so no Host value finds settings\n";
    sound = false;
  }
  for (const std::string& section : sections) {
    for (const TSettingsProblem& problem : CheckSection(ini, section)) {
      out << file << ": [" << section << "] " << problem.Key << ": " << problem.Text << "\n";
      sound = false;
    }
  }
  if (parsed.Host) {
    const std::string& host = *parsed.Host;
    if (const auto i = FindSiteSection(sections, host)) {
      out << file << ": Host \"" << host << "\" uses section [" << sections[*i] << "]\n";
    } else {
      out << file << ": no section [" << host << "] for Host \"" << host << "\"";
      const std::string hint = SectionHint(sections, host);
      if (!hint.empty()) out << "; " << hint;
      out << "\n";
      sound = false;
    }
  }
  if (sound)
    out << file << ": " << sections.size() << (sections.size() == 1 ? " section" : " sections") << ", all sound\n";
  return sound ? 0 : 1;
}

}  // namespace sitedrop::check
