// sitedrop-check: reads a settings file the way the library reads it and reports what would make a site's
// requests fail or misbehave.
#ifndef SITEDROP_TOOLS_CHECK_SETTINGSCHECKER_H
#define SITEDROP_TOOLS_CHECK_SETTINGSCHECKER_H

#include <ostream>
#include <string>
#include <vector>

#include "platform/Env.h"

namespace sitedrop::check {

// The usage text that --help prints, ending with a line end.
std::string UsageText();

// Runs the command with args (the arguments after the program's name): "[--root DIR] [--host VALUE] FILE",
// the options also as --root=DIR and --host=VALUE, or --help, asking env about the files it reads and
// checks.
//
// For every section of FILE, one line on out per problem, each naming the file as given, the section and
// the key ("sitedrop.ini: [example.org] PageOk: /x/ok.html cannot be read"): a key missing or empty, a
// Maxsize that is no whole number, a DirRoot that is no directory, on a read-only file system (with the
// ReadWritePaths= to add on POSIX) or that this user may not write, a template that is missing or cannot
// be read, a PageOk without %TARGET%, a PageError without %ERROR%, an Extensions item with a blank or a
// dot; where ResumeDir is set, a ResumeDir that is no directory, that this user may not write (as for
// DirRoot) or that is not on the file system of an existing DirRoot (SameFileSystem), and a ResumeHours
// that is no whole number. Then the section's warnings, in the same form: a key the library does not read
// ("Maxsise: unknown key; Maxsize?", UnknownKeys) and, with --root (the directory the server serves), a
// DirRoot outside it, an HttpRoot path that is not where it serves DirRoot, a ResumeDir inside it. With --host, one line saying which section a
// request with that Host value reads, or that none matches, with a hint when a section would match under
// another proxy setting. When nothing is wrong, a last line says how many sections were checked (and how
// many warnings were given: "; 2 warnings above").
//
// Returns the exit status: 0 when every section is sound (and the Host value finds one), warnings
// aside, 1 otherwise, 2 for a usage error (its message and the usage go to err). Throws only allocation
// failures.
int RunSettingsCheck(TEnv& env, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace sitedrop::check

#endif  // SITEDROP_TOOLS_CHECK_SETTINGSCHECKER_H
