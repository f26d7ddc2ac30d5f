/*
 * Checks a settings file and reports, line by line, what is wrong in its sections.
 * RunSettingsCheck parses the arguments, reads the file and passes each section to CheckSection,
 * which reads the settings and hands them to the smaller checks. Those append to one of two lists:
 * problems, which make the exit status 1, and warnings, which are printed and counted but leave it
 * alone. Findings against the served root are warnings. The host lookup runs after the sections
 * and can also make the status 1.
 */
#include "SettingsChecker.h"

#include <filesystem>
#include <optional>

#include "DirectoryProbe.h"
#include "platform/Convert.h"
#include "platform/Env.h"
#include "platform/Exceptions.h"
#include "platform/IniFile.h"
#include "upload/ResultPages.h"
#include "upload/SettingsCheck.h"

namespace sitedrop::check {
namespace {

struct TArguments {
  // Empty when the option was not given, which differs from a Host given as empty text: that one
  // is still looked up.
  std::optional<std::string> Host;
  std::optional<std::string> Root;
  std::string File;
  bool Help = false;
};

// A command line the program cannot run with.
struct ECheckUsage {
  std::string Message;
};

// Throws ECheckUsage.
TArguments ParseArguments(const std::vector<std::string>& args) {
  TArguments parsed;
  // Kept apart from File, because an empty argument is accepted as the file name and must still
  // count as one when a second name follows.
  bool haveFile = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.Help = true;
    } else if (arg == "--host") {
      if (i + 1 >= args.size()) throw ECheckUsage{"--host needs a value"};
      // The next argument is taken whatever it looks like: "--host --root" sets Host to "--root".
      parsed.Host = args[++i];
    } else if (arg.rfind("--host=", 0) == 0) {
      parsed.Host = arg.substr(7);
    } else if (arg == "--root") {
      if (i + 1 >= args.size()) throw ECheckUsage{"--root needs a directory"};
      parsed.Root = args[++i];
    } else if (arg.rfind("--root=", 0) == 0) {
      parsed.Root = arg.substr(7);
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A single "-" is too short for this test and is taken as the file name.
      throw ECheckUsage{"unknown option " + arg};
    } else if (haveFile) {
      throw ECheckUsage{"more than one settings file: " + parsed.File + ", " + arg};
    } else {
      parsed.File = arg;
      haveFile = true;
    }
  }
  // Help needs no file, but an unknown option or a missing value beside it still throws.
  if (!parsed.Help && !haveFile) throw ECheckUsage{"no settings file given"};
  // An empty value (a service's ${SITEDROP_ROOT} left unset) knows no served root: nothing to compare.
  if (parsed.Root && parsed.Root->empty()) parsed.Root.reset();
  return parsed;
}

bool IsRelative(const std::string& path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return false;
  // A drive letter with its colon counts as not relative, even without a separator after it, as in
  // "C:pages".
  return !(path.size() >= 2 && path[1] == ':');
}

std::string RelativeNote(const std::string& path) {
  return IsRelative(path) ? " (a relative path is taken from the server's working directory)" : "";
}

bool HasBlank(const std::string& text) { return text.find_first_of(" \t") != std::string::npos; }

// The checks beyond what the settings step of a request tests.
void CheckExtensions(const std::string& list, std::vector<TSettingsProblem>& problems) {
  // An empty list and the lone "*" hold no items to look at.
  if (list.empty() || list == "*") return;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    // The text up to the next comma, or to the end for the last item, with blanks kept. "txt, pdf"
    // gives "txt" and " pdf", and the second is reported. Blanks are tested first, so " .pdf" gets
    // one finding, not two.
    const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (HasBlank(item)) {
      problems.push_back({"Extensions", "item '" + item + "' holds a blank, so no name matches it"});
    } else if (item.find('.') != std::string::npos) {
      problems.push_back({"Extensions", "item '" + item + "' holds a dot: list extensions without their dot"});
    }
    if (comma == std::string::npos) break;
    // After a trailing comma start equals the length of the list, which substr accepts: the last
    // item is then empty and passes both tests.
    start = comma + 1;
  }
}

// A directory the server makes files in (DirRoot, ResumeDir): it must exist and this process must be able to
// write there. False when it is no directory.
bool CheckWritableDirectory(TEnv& env, const char* key, const std::string& dir,
                            std::vector<TSettingsProblem>& problems) {
  // The system's form is for the messages; the checks themselves get the directory as the settings
  // give it.
  const std::string shown = SystemPath(dir);
  if (!env.DirectoryExists(dir)) {
    problems.push_back({key, shown + " is no directory" + RelativeNote(shown)});
    return false;
  }
  switch (DirectoryAccess(dir)) {
    case TDirectoryAccess::Writable: break;
    case TDirectoryAccess::ReadOnlyFileSystem:
#ifdef _WIN32
      problems.push_back({key, shown + " is on a read-only medium"});
#else
      // What a service meets in its sandbox: the rights allow writing, the mount does not.
      problems.push_back({key, shown +
                                   " is on a read-only file system for this process (a service's sandbox, "
                                   "ProtectSystem=strict, lets it write only its ReadWritePaths=): add "
                                   "ReadWritePaths=" +
                                   shown + " through systemctl edit sitedrop"});
#endif
      break;
    case TDirectoryAccess::Denied: problems.push_back({key, shown + " is not writable by this user"}); break;
  }
  // True also for a directory that cannot be written, so the caller can still compare its file
  // system and report both findings.
  return true;
}

void CheckDirRoot(TEnv& env, const std::string& dirRoot, std::vector<TSettingsProblem>& problems) {
  if (!dirRoot.empty()) CheckWritableDirectory(env, "DirRoot", dirRoot, problems);
}

// The folder of unfinished resumable uploads, when the site has one: a directory the server may write, on
// the file system of DirRoot (a finished upload is renamed into place, never copied), and a ResumeHours
// that the resumable requests can read.
void CheckResumeDir(TEnv& env, const TSiteSettings& settings, std::vector<TSettingsProblem>& problems) {
  // Without a ResumeDir, ResumeHours is not looked at either, so an unreadable number there gives
  // no finding.
  if (settings.ResumeDir.empty()) return;
  // SameFileSystem may return none, and none does not equal false, so only a definite "different"
  // is reported. Writing !SameFileSystem(...) instead would report every pair on one file system
  // never and every unknown one wrongly.
  if (CheckWritableDirectory(env, "ResumeDir", settings.ResumeDir, problems) && !settings.DirRoot.empty() &&
      env.DirectoryExists(settings.DirRoot) && SameFileSystem(settings.ResumeDir, settings.DirRoot) == false) {
    problems.push_back({"ResumeDir", SystemPath(settings.ResumeDir) + " is not on the file system of DirRoot " +
                                         SystemPath(settings.DirRoot) +
                                         ", so no finished upload could be moved into place"});
  }
  try {
    // Called only for the exception it throws on text that is no number; the value is dropped.
    StrToInt(settings.ResumeHours);
  } catch (const EConvertError&) {
    problems.push_back({"ResumeHours", "'" + settings.ResumeHours + "' is no whole number"});
  }
}

// path made absolute and free of "." and "..", its symbolic links resolved as far as it exists.
std::filesystem::path Resolved(const std::string& path) {
  std::error_code ignored;
  // The overloads with an error code report a failure there instead of throwing. A failure leaves
  // an empty path, and the next line then falls back to tidying the text without asking the disk.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ignored), ignored);
  return resolved.empty() ? std::filesystem::path(path).lexically_normal() : resolved;
}

// Whether path is root or lies below it, both resolved.
bool Inside(const std::string& path, const std::string& root) {
  const std::filesystem::path relative = Resolved(path).lexically_relative(Resolved(root));
  const std::string rel = relative.generic_string();
  // Below root "/srv/www", "/srv/www/up" gives "up" and the root itself ".", both inside, while
  // "/srv/data" gives "../data". The slash in the prefix test matters: a folder named "..data"
  // lies inside. An empty result means no relative path exists, as between two drives.
  return !relative.empty() && rel != ".." && rel.rfind("../", 0) != 0;
}

// Against the directory the server serves (--root): a DirRoot outside it gives links that no file
// answers, and so does an HttpRoot path that is not where the server serves DirRoot. Warnings: the
// operator may serve the files some other way.
void CheckServedRoot(const std::string& root, const TSiteSettings& settings, std::vector<TSettingsProblem>& warnings) {
  if (settings.DirRoot.empty()) return;
  const std::string shown = SystemPath(settings.DirRoot);
  const std::filesystem::path relative = Resolved(shown).lexically_relative(Resolved(root));
  const std::string rel = relative.generic_string();
  if (relative.empty() || rel == ".." || rel.rfind("../", 0) == 0) {
    warnings.push_back(
        {"DirRoot", shown + " lies outside the served root " + root + ", so the links to stored files would give 404"});
    return;
  }
  const std::string& httpRoot = settings.HttpRoot;
  if (httpRoot.empty() || httpRoot[0] != '/' || httpRoot.rfind("//", 0) == 0) return;  // a URL: served elsewhere
  // HttpRoot is compared as plain text, so the separator at the end of DirRoot has to be carried
  // over. With root "/srv/www", an existing DirRoot "/srv/www/files" is served as "/files", and
  // "/srv/www/files/" as "/files/".
  const bool dirEnds = shown.back() == '/' || shown.back() == '\\';
  // A DirRoot that is the root itself has the relative path ".", which must become "/" and not
  // "/.".
  std::string served = rel == "." ? "/" : "/" + rel + (dirEnds ? "/" : "");
  if (httpRoot != served) {
    warnings.push_back({"HttpRoot", httpRoot + " is not where the served root " + root + " serves DirRoot (" + served +
                                        "), so the links to stored files would give 404"});
  }
}

// A template the settings step found: it must be readable and hold its placeholder.
void CheckTemplate(TEnv& env, const char* key, const std::string& path, const char* placeholder,
                   std::vector<TSettingsProblem>& problems) {
  if (path.empty() || !env.FileExists(path)) return;  // reported by the settings step's own test
  std::string page;
  try {
    page = PageTextOf(env.ReadFileBytes(path));
  } catch (const Exception&) {
    problems.push_back({key, path + " cannot be read"});
    return;
  }
  // The placeholder is sought exactly as written, capitals and percent signs included.
  if (page.find(placeholder) == std::string::npos) {
    problems.push_back({key, path + " has no " + placeholder});
  }
}

std::vector<TSettingsProblem> CheckSection(TEnv& env, const TIniFile& ini, const std::string& section,
                                           const std::optional<std::string>& root, const std::string& text,
                                           std::vector<TSettingsProblem>& warnings) {
  // This assignment replaces what the caller's list held, so it has to come before the served root
  // checks, which append to it.
  warnings = UnknownKeys(FindIniKeys(text, section));
  std::vector<TSettingsProblem> problems;
  const TSiteSettings settings = ReadSiteSection(env, ini, section, problems);
  // The loop runs while the list holds only what ReadSiteSection found; the later checks word
  // their own notes. A key that is missing or empty has no path to explain, so its text stays as
  // it is.
  for (TSettingsProblem& problem : problems) {
    if ((problem.Key == "PageOk" || problem.Key == "PageError") && problem.Text != "missing or empty") {
      problem.Text += RelativeNote(problem.Key == "PageOk" ? settings.PageOk : settings.PageError);
    }
  }
  CheckExtensions(settings.Extensions, problems);
  CheckDirRoot(env, settings.DirRoot, problems);
  CheckTemplate(env, "PageOk", settings.PageOk, "%TARGET%", problems);
  CheckTemplate(env, "PageError", settings.PageError, "%ERROR%", problems);
  CheckResumeDir(env, settings, problems);
  if (root) {
    CheckServedRoot(*root, settings, warnings);
    // A warning too, as every finding against --root is, so that settings that started the service before
    // keep starting it.
    if (!settings.ResumeDir.empty() && Inside(SystemPath(settings.ResumeDir), *root)) {
      warnings.push_back({"ResumeDir", SystemPath(settings.ResumeDir) + " lies inside the served root " + *root +
                                           ", so the server would hand out the bytes of unfinished uploads"});
    }
  }
  return problems;
}

}  // namespace

// The same text goes to out for --help, with status 0, and to err after a usage error, with status
// 2. The statuses it lists must stay in step with what RunSettingsCheck returns.
std::string UsageText() {
  return "usage: sitedrop-check [--root DIR] [--host VALUE] FILE\n"
         "Reads the settings file FILE as the sitedrop library reads it and reports, one line each, what is\n"
         "wrong in each section: a key missing or empty, a Maxsize that is no whole number, a DirRoot that is\n"
         "no directory, on a read-only file system (a service's sandbox: what to add to ReadWritePaths=) or\n"
         "not writable by this user, a template missing, unreadable or without its placeholder (%TARGET% in\n"
         "PageOk, %ERROR% in PageError), an Extensions item with a blank or a dot, a ResumeDir that is no\n"
         "directory, not writable or not on the file system of DirRoot, a ResumeHours that is no whole number\n"
         "(both only where ResumeDir is set). It warns of a key it does not know, naming the known key nearest\n"
         "to it (\"Maxsise: unknown key; Maxsize?\").\n"
         "  --root DIR    the directory sitedrop-server serves (its --root): also warn when a DirRoot lies\n"
         "                outside it or an HttpRoot is not where it serves DirRoot, as links would give 404,\n"
         "                and when a ResumeDir lies inside it, as unfinished uploads would be served;\n"
         "                e.g. in a service: sitedrop-check --root ${SITEDROP_ROOT} /etc/sitedrop/sitedrop.ini\n"
         "                (an empty DIR checks as without the option)\n"
         "  --host VALUE  also tell which section a request with this Host value uses, or why none\n"
         "  --help        print this text\n"
         "Exit status: 0 when every section is sound (warnings do not count), 1 otherwise, 2 for a usage error.\n";
}

int RunSettingsCheck(TEnv& env, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  TArguments parsed;
  try {
    parsed = ParseArguments(args);
  } catch (const ECheckUsage& e) {
    err << "sitedrop-check: " << e.Message << "\n" << UsageText();
    return 2;
  }
  // Tested before the file is touched, so --help prints the text and succeeds even when the named
  // file does not exist.
  if (parsed.Help) {
    out << UsageText();
    return 0;
  }
  const std::string& file = parsed.File;
  std::string text;
  // The raw text is kept because the search for unknown keys works on it, while the values come
  // from the INI reader below, which is given the path and not this text.
  if (!env.FileExists(file) || !env.TryReadFile(file, text)) {
    out << file << ": cannot be read\n";
    return 1;
  }
  const TIniFile ini(env, AbsolutePath(file));
  const std::vector<std::string> sections = ini.ReadSections();
  // Cleared by any problem, by a file without sections and by a Host that finds none. Warnings
  // only raise the count beside it.
  bool sound = true;
  size_t warned = 0;
  if (sections.empty()) {
    out << file << ": no section, so no Host value finds settings\n";
    sound = false;
  }
  for (const std::string& section : sections) {
    std::vector<TSettingsProblem> warnings;
    // CheckSection runs once, before the first pass of the loop, so warnings is complete by the
    // time the second loop prints it. Within a section the problems therefore come first.
    for (const TSettingsProblem& problem : CheckSection(env, ini, section, parsed.Root, text, warnings)) {
      out << file << ": [" << section << "] " << problem.Key << ": " << problem.Text << "\n";
      sound = false;
    }
    for (const TSettingsProblem& warning : warnings) {
      out << file << ": [" << section << "] " << warning.Key << ": " << warning.Text << "\n";
      ++warned;
    }
  }
  if (parsed.Host) {
    const std::string& host = *parsed.Host;
    // The optional is tested, not the index in it, so a match at index 0 counts as found.
    if (const auto i = FindSiteSection(sections, host)) {
      out << file << ": Host \"" << host << "\" uses section [" << sections[*i] << "]\n";
    } else {
      out << file << ": no section [" << host << "] for Host \"" << host << "\"";
      const std::string hint = SectionHint(sections, host);
      if (!hint.empty()) out << "; " << hint;
      out << "\n";
      // Someone who asks about a Host wants it to find settings, so a miss gives status 1 even
      // when no section has a problem.
      sound = false;
    }
  }
  if (sound) {
    // Printed only when nothing failed, for example "2 sections, all sound; 1 warning above", so
    // the warnings printed earlier are not overlooked.
    out << file << ": " << sections.size() << (sections.size() == 1 ? " section" : " sections") << ", all sound";
    if (warned > 0) out << "; " << warned << (warned == 1 ? " warning" : " warnings") << " above";
    out << "\n";
  }
  return sound ? 0 : 1;
}

}  // namespace sitedrop::check
