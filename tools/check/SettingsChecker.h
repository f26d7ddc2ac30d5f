// sitedrop-check: reads a settings file the way the library reads it and reports what would make a site's
// requests fail or misbehave.
#ifndef SITEDROP_TOOLS_CHECK_SETTINGSCHECKER_H
#define SITEDROP_TOOLS_CHECK_SETTINGSCHECKER_H

#include <ostream>
#include <string>
#include <vector>

namespace sitedrop::check {

// The usage text that --help prints, ending with a line end.
std::string UsageText();

// Runs the command with args (the arguments after the program's name): "[--host VALUE] FILE", the option
// also as --host=VALUE, or --help.
//
// For every section of FILE, one line on out per problem, each naming the file as given, the section and
// the key ("sitedrop.ini: [example.org] PageOk: /x/ok.html cannot be read"): a key missing or empty, a
// Maxsize that is no whole number, a DirRoot that is no directory or that this user may not write, a
// template that is missing or cannot be read, a PageOk without %TARGET%, a PageError without %ERROR%, an
// Extensions item with a blank or a dot. With --host, one line saying which section a request with that
// Host value reads, or that none matches, with a hint when a section would match under another proxy
// setting. When nothing is wrong, a last line says how many sections were checked.
//
// Returns the exit status: 0 when every section is sound (and the Host value finds one), 1 otherwise, 2
// for a usage error (its message and the usage go to err). Throws only allocation failures.
int RunSettingsCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace sitedrop::check

#endif  // SITEDROP_TOOLS_CHECK_SETTINGSCHECKER_H
