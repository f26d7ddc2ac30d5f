// sitedrop-check run in-process on settings files in a temporary directory: each broken file holds one
// planted mistake in an otherwise sound section, and the report must be exactly the line that names it.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "SettingsChecker.h"
#include "platform/Env.h"
#include "support/TempDir.h"

namespace sitedrop {
namespace {

using testing::ReadFile;
using testing::TTempDir;
using testing::WriteFile;

struct TRun {
  int status;
  std::string out;
  std::string err;
};

// Calls the checker's entry point with string streams for its output. args holds what would follow
// the program's name on a command line, so an empty list means no arguments.
TRun RunCheck(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = check::RunSettingsCheck(DefaultEnv(), args, out, err);
  return {status, out.str(), err.str()};
}

// DirRoot as the library uses it (its slashes made backslashes), in the system's form.
std::string Shown(const std::string& dirRoot) { return SystemPath(testing::Win(dirRoot)); }

bool RunningAsRoot() {
#ifdef _WIN32
  return true;  // a read-only attribute does not keep files out of a directory; treat rights as unknown
#else
  return ::geteuid() == 0;
#endif
}

// Every test gets a fixture of its own, with pages that hold their placeholders and two empty
// directories, so that Sound() names only things that exist. A test then writes its settings to
// ini, runs the checker and compares the report.
class SettingsCheckerTest : public ::testing::Test {
 protected:
  SettingsCheckerTest() {
    WriteFile(dir / "ok.html", "<p>stored at %TARGET%</p>\n");
    WriteFile(dir / "error.html", "<p>%ERROR%</p>\n");
    std::filesystem::create_directory(dir / "store");
    std::filesystem::create_directory(dir / "resume");
  }

  // A sound section [site.test]; each key may be replaced (a value) or left out (nullptr).
  struct TKeys {
    // The pointers are not owned: the tests give them string literals, and a text built at run
    // time would have to outlive the call to Section.
    const char* Extensions = "jpg,png";
    // The paths depend on the temporary directory, so they are owned strings. As a string cannot
    // be null, "-" in DirRoot, PageOk or PageError tells Section to leave that key out.
    std::string DirRoot;
    const char* HttpRoot = "/files/";
    const char* AllowReplace = "no";
    std::string PageOk;
    std::string PageError;
    const char* Maxsize = "2048";
    std::string ResumeDir;  // not written when empty
    const char* ResumeHours = nullptr;
  };
  // The checker passes these values without a remark, so whatever it reports comes from the field
  // a test changed. That holds without --root only: under a root of dir, the stored files would be
  // served at /store/, not at /files/.
  TKeys Sound() const {
    TKeys keys;
    keys.DirRoot = dir / "store/";
    keys.PageOk = dir / "ok.html";
    keys.PageError = dir / "error.html";
    return keys;
  }
  // Renders one section with CR LF line ends, so that results can be joined or further key lines
  // appended. A key set to "" still gets its line, such as "Maxsize=", while a null one gets none:
  // an empty Maxsize is a mistake, a missing one is not.
  static std::string Section(const std::string& name, const TKeys& keys) {
    std::string text = "[" + name + "]\r\n";
    auto add = [&](const char* key, const char* value) {
      if (value) text += std::string(key) + "=" + value + "\r\n";
    };
    add("Extensions", keys.Extensions);
    add("DirRoot", keys.DirRoot == "-" ? nullptr : keys.DirRoot.c_str());
    add("HttpRoot", keys.HttpRoot);
    add("AllowReplace", keys.AllowReplace);
    add("PageOk", keys.PageOk == "-" ? nullptr : keys.PageOk.c_str());
    add("PageError", keys.PageError == "-" ? nullptr : keys.PageError.c_str());
    add("Maxsize", keys.Maxsize);
    add("ResumeDir", keys.ResumeDir.empty() ? nullptr : keys.ResumeDir.c_str());
    add("ResumeHours", keys.ResumeHours);
    return text;
  }

  // Has to stay declared before ini, whose initialiser uses it, since members are initialised in
  // the order of their declaration.
  TTempDir dir;
  const std::string ini = dir / "sitedrop.ini";
};

// Comparing the whole output also shows that no summary follows a problem. All rows share one
// settings file, written anew for each.
TEST_F(SettingsCheckerTest, FindsEachPlantedMistakeAndNothingElse) {
  struct TCase {
    const char* name;
    TKeys keys;
    std::string line;  // after "<file>: [site.test] "
    bool needsRights = false;
  };
  // Applies a row's change to a fresh copy of Sound() while the table is being built, so no change
  // carries over to the next row.
  auto with = [this](auto change) {
    TKeys keys = Sound();
    change(keys);
    return keys;
  };
  WriteFile(dir / "no-target.html", "<p>stored</p>\n");
  WriteFile(dir / "no-error.html", "<p>%error%</p>\n");
  // The length is given because a string made from the literal alone would end at the zero byte.
  // 17 counts 3 bytes for <p>, 1 for the zero byte, 8 for %TARGET%, 4 for </p> and 1 for the line
  // feed.
  WriteFile(dir / "target-after-zero.html", std::string("<p>\0%TARGET%</p>\n", 17));
  WriteFile(dir / "a-file", "x");
  std::filesystem::create_directory(dir / "read-only");
  // Reading and entering stay allowed while writing does not, so the directory is found as one and
  // only the write check can object to it.
  std::filesystem::permissions(dir / "read-only",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const std::string store = dir / "store/";

  // In the expected lines "/" binds tighter than "+", so dir / "gone.html" is one path before the
  // text around it is joined on. The limit 2147483648 is one more than the largest signed 32-bit
  // value, 2147483647.
  const TCase cases[] = {
      {"Extensions missing", with([](TKeys& k) { k.Extensions = nullptr; }), "Extensions: missing or empty"},
      {"Extensions empty", with([](TKeys& k) { k.Extensions = ""; }), "Extensions: missing or empty"},
      {"DirRoot missing", with([](TKeys& k) { k.DirRoot = "-"; }), "DirRoot: missing or empty"},
      {"HttpRoot blank", with([](TKeys& k) { k.HttpRoot = "   "; }), "HttpRoot: missing or empty"},
      {"AllowReplace quotes only", with([](TKeys& k) { k.AllowReplace = "\"\""; }), "AllowReplace: missing or empty"},
      {"PageOk missing", with([](TKeys& k) { k.PageOk = "-"; }), "PageOk: missing or empty"},
      {"PageError empty", with([](TKeys& k) { k.PageError = ""; }), "PageError: missing or empty"},
      {"Maxsize with a unit", with([](TKeys& k) { k.Maxsize = "20 kb"; }), "Maxsize: '20 kb' is no whole number"},
      {"Maxsize empty", with([](TKeys& k) { k.Maxsize = ""; }), "Maxsize: '' is no whole number"},
      {"Maxsize beyond 32 bits", with([](TKeys& k) { k.Maxsize = "2147483648"; }),
       "Maxsize: '2147483648' is no whole number"},
      {"DirRoot that does not exist", with([&](TKeys& k) { k.DirRoot = dir / "nowhere/"; }),
       "DirRoot: " + Shown(dir / "nowhere/") + " is no directory"},
      {"DirRoot naming a file", with([&](TKeys& k) { k.DirRoot = dir / "a-file"; }),
       "DirRoot: " + Shown(dir / "a-file") + " is no directory"},
      {"DirRoot not writable", with([&](TKeys& k) { k.DirRoot = dir / "read-only/"; }),
       "DirRoot: " + Shown(dir / "read-only/") + " is not writable by this user", true},
      {"PageOk not found", with([&](TKeys& k) { k.PageOk = dir / "gone.html"; }),
       "PageOk: " + dir / "gone.html" + " not found"},
      {"PageError relative and not found", with([](TKeys& k) { k.PageError = "site/nope.html"; }),
       "PageError: site/nope.html not found (a relative path is taken from the server's working directory)"},
      {"PageOk without %TARGET%", with([&](TKeys& k) { k.PageOk = dir / "no-target.html"; }),
       "PageOk: " + dir / "no-target.html" + " has no %TARGET%"},
      {"PageOk whose %TARGET% follows a zero byte", with([&](TKeys& k) { k.PageOk = dir / "target-after-zero.html"; }),
       "PageOk: " + dir / "target-after-zero.html" + " has no %TARGET%"},
      {"PageError without %ERROR% (case matters)", with([&](TKeys& k) { k.PageError = dir / "no-error.html"; }),
       "PageError: " + dir / "no-error.html" + " has no %ERROR%"},
      {"Extensions with a blank", with([](TKeys& k) { k.Extensions = "jpg, png"; }),
       "Extensions: item ' png' holds a blank, so no name matches it"},
      {"Extensions with a dot", with([](TKeys& k) { k.Extensions = ".jpg,png"; }),
       "Extensions: item '.jpg' holds a dot: list extensions without their dot"},
      {"ResumeDir that does not exist", with([&](TKeys& k) { k.ResumeDir = dir / "nowhere/"; }),
       "ResumeDir: " + Shown(dir / "nowhere/") + " is no directory"},
      {"ResumeDir naming a file", with([&](TKeys& k) { k.ResumeDir = dir / "a-file"; }),
       "ResumeDir: " + Shown(dir / "a-file") + " is no directory"},
      {"ResumeDir relative and not found", with([](TKeys& k) { k.ResumeDir = "site/resume/"; }),
       "ResumeDir: " + Shown("site/resume/") +
           " is no directory (a relative path is taken from the server's working directory)"},
      {"ResumeDir not writable", with([&](TKeys& k) { k.ResumeDir = dir / "read-only/"; }),
       "ResumeDir: " + Shown(dir / "read-only/") + " is not writable by this user", true},
      {"ResumeHours with a unit", with([&](TKeys& k) {
         // Needed for the mistake to show: with no ResumeDir, ResumeHours is not read, and "24h"
         // would pass.
         k.ResumeDir = dir / "resume/";
         k.ResumeHours = "24h";
       }),
       "ResumeHours: '24h' is no whole number"},
      {"ResumeHours empty", with([&](TKeys& k) {
         k.ResumeDir = dir / "resume/";
         // Empty, not null: Section then writes "ResumeHours=", whereas a null would drop the line
         // and leave the section sound.
         k.ResumeHours = "";
       }),
       "ResumeHours: '' is no whole number"},
  };
  for (const TCase& c : cases) {
    if (c.needsRights && RunningAsRoot()) continue;  // the system lets this user write anywhere
    WriteFile(ini, Section("site.test", c.keys));
    const TRun run = RunCheck({ini});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out, ini + ": [site.test] " + c.line + "\n") << c.name;
  }
}

// Fixes the order of a longer report: sections as they stand in the file, and Extensions before
// PageOk within [a.test]. The sound section in between adds no line.
TEST_F(SettingsCheckerTest, ReportsEveryProblemOfEverySectionInTheFileOrder) {
  TKeys first = Sound();
  first.Extensions = nullptr;
  first.PageOk = dir / "gone.html";
  TKeys second = Sound();
  second.Maxsize = "x";
  WriteFile(ini, Section("a.test", first) + Section("sound.test", Sound()) + Section("b.test:8080", second));
  const TRun run = RunCheck({ini});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, ini + ": [a.test] Extensions: missing or empty\n" + ini +
                         ": [a.test] PageOk: " + dir / "gone.html" + " not found\n" + ini +
                         ": [b.test:8080] Maxsize: 'x' is no whole number\n");
}

// The values as the library reads them: backslashes for slashes (each system takes both), quotes, a
// hexadecimal limit, any file at all, the keys in another letter case and blanks around them.
TEST_F(SettingsCheckerTest, SoundSettingsWrittenInEveryAcceptedFormPass) {
  std::string otherSeparator = dir / "store/";
  for (char& c : otherSeparator) c = c == '/' ? '\\' : c;
  TKeys keys = Sound();
  keys.DirRoot = otherSeparator;
  // The dollar sign marks hexadecimal, so this is 1024, and the "$30" given for ResumeHours below
  // is 48.
  keys.Maxsize = "$400";
  keys.Extensions = "*";
  std::string resumeDir = dir / "resume/";
  for (char& c : resumeDir) c = c == '/' ? '\\' : c;
  keys.ResumeDir = resumeDir;
  keys.ResumeHours = "$30";
  // Without ResumeDir the library never reads ResumeHours.
  const std::string text = Section("site.test", keys) +
                           "[quoted.test]\r\n  ResumeHours = soon\r\n  EXTENSIONS = \"jpg\"\r\n dirroot='" +
                           dir / "store/" + "'\r\nHttpRoot=\\files\\\r\nAllowReplace=yes\r\nPageOk=" + dir / "ok.html" +
                           "\r\npageerror=" + dir / "error.html" + "\r\n";
  WriteFile(ini, text);
  const TRun run = RunCheck({ini});
  // The summary counts no warnings, so keys in another letter case are known ones. [quoted.test]
  // has neither Maxsize nor ResumeDir, which shows that both may be missing.
  EXPECT_EQ(run.out, ini + ": 2 sections, all sound\n");
  EXPECT_EQ(run.status, 0);
}

TEST_F(SettingsCheckerTest, FilesThatGiveNoSettingsAtAll) {
  EXPECT_EQ(RunCheck({dir / "none.ini"}).out, dir / "none.ini" + ": cannot be read\n");
  EXPECT_EQ(RunCheck({dir / "none.ini"}).status, 1);
  EXPECT_EQ(RunCheck({dir.Path()}).out, dir.Path() + ": cannot be read\n") << "a directory";
  // This file can be read, but its one key comes before any section header and so belongs to no
  // section; the answer therefore differs from that for the unreadable paths above.
  WriteFile(ini, "; only a comment\r\nExtensions=jpg\r\n");
  const TRun run = RunCheck({ini});
  EXPECT_EQ(run.out, ini + ": no section, so no Host value finds settings\n");
  EXPECT_EQ(run.status, 1);
}

#ifndef _WIN32
// Nothing here opens the FIFO for writing, and on POSIX a plain blocking open for reading waits
// for a writer. A change in how templates are opened may therefore show as a test that hangs, not
// one that fails.
TEST_F(SettingsCheckerTest, ATemplateThatExistsButCannotBeReadIsReported) {
  // A FIFO exists and is no directory, so the settings step finds it, yet no page can be read from it.
  ASSERT_EQ(::mkfifo((dir / "fifo.html").c_str(), 0600), 0);
  TKeys keys = Sound();
  keys.PageOk = dir / "fifo.html";
  WriteFile(ini, Section("site.test", keys));
  EXPECT_EQ(RunCheck({ini}).out, ini + ": [site.test] PageOk: " + dir / "fifo.html" + " cannot be read\n");
}
#else
TEST_F(SettingsCheckerTest, ATemplateThatExistsButCannotBeReadIsReported) {
  // Held open for writing by another, the template cannot be opened by a reader that lets no writer in.
  const std::string path = dir / "held.html";
  WriteFile(path, "%TARGET%");
  const HANDLE held = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  TKeys keys = Sound();
  keys.PageOk = path;
  WriteFile(ini, Section("site.test", keys));
  // Has to run while the handle is open, since its share mode of 0 is what keeps other readers
  // out; the result is compared after the handle is closed.
  const std::string out = RunCheck({ini}).out;
  ::CloseHandle(held);
  EXPECT_EQ(out, ini + ": [site.test] PageOk: " + path + " cannot be read\n");
}
#endif

// --host adds a line that tells which section the given Host value finds. When it finds none, the
// status is 1 and the summary is missing, even though every section in the file is sound.
TEST_F(SettingsCheckerTest, HostTellsWhichSectionARequestUsesOrWhyNone) {
  struct TCase {
    const char* host;
    std::string line;  // after "<file>: "
    int status;
  };
  // The brackets of the IPv6 address belong to the section's name, so reports show it as [[::1]],
  // and the colons inside them are not taken for a port.
  WriteFile(ini, Section("example.org", Sound()) + Section("shop.test:8080", Sound()) + Section("[::1]", Sound()));
  // The hints follow from how a value misses: example.org:8080 has a port its section lacks,
  // shop.test lacks the port its section has, and shop.test:8081 has a different one. The values
  // other.test and "" resemble no section and get no hint.
  const TCase cases[] = {
      {"Example.ORG", "Host \"Example.ORG\" uses section [example.org]", 0},
      {"example.org:8080",
       "no section [example.org:8080] for Host \"example.org:8080\"; section [example.org] exists: a proxy sending "
       "$host (the name without the port) would match it",
       1},
      {"shop.test",
       "no section [shop.test] for Host \"shop.test\"; section [shop.test:8080] exists: a Host value with the port "
       "(a proxy sending $http_host) would match it",
       1},
      {"shop.test:8081",
       "no section [shop.test:8081] for Host \"shop.test:8081\"; section [shop.test:8080] exists: it names another "
       "port than the Host value",
       1},
      {"[::1]:8080",
       "no section [[::1]:8080] for Host \"[::1]:8080\"; section [[::1]] exists: a proxy sending $host (the name "
       "without the port) would match it",
       1},
      {"127.0.0.1:8081",
       "no section [127.0.0.1:8081] for Host \"127.0.0.1:8081\"; a proxy that passes its upstream address (nginx's "
       "proxy_pass without proxy_set_header Host) sends this; have it send the client's Host ($host or $http_host) "
       "or name a section after it",
       1},
      {"other.test", "no section [other.test] for Host \"other.test\"", 1},
      {"", "no section [] for Host \"\"", 1},
  };
  for (const TCase& c : cases) {
    const TRun run = RunCheck({"--host", c.host, ini});
    EXPECT_EQ(run.status, c.status) << c.host;
    const std::string summary = c.status == 0 ? ini + ": 3 sections, all sound\n" : "";
    EXPECT_EQ(run.out, ini + ": " + c.line + "\n" + summary) << c.host;
  }
  EXPECT_EQ(RunCheck({"--host=example.org", ini}).status, 0) << "--host=VALUE";
}

TEST_F(SettingsCheckerTest, UsageErrorsExitWithTwo) {
  // In turn: no arguments, an option without its value, a misspelt option, two files, an unknown
  // short option, and --root with neither value nor file.
  const std::vector<std::vector<std::string>> wrong = {{},         {"--host"},  {"--hots", "x", ini},
                                                       {ini, ini}, {"-x", ini}, {"--root"}};
  for (const auto& args : wrong) {
    const TRun run = RunCheck(args);
    const std::string shown = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_EQ(run.out, "") << shown;
    // Searching backwards from position 0 can match at the very start only, so this tests for a
    // prefix.
    EXPECT_EQ(run.err.rfind("sitedrop-check: ", 0), 0u) << shown;
    EXPECT_NE(run.err.find("usage: sitedrop-check [--root DIR] [--host VALUE] FILE\n"), std::string::npos) << shown;
  }
  const TRun help = RunCheck({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, check::UsageText());
}

// Keys the reader never asks for are warnings: the file still passes, and the summary counts them.
TEST_F(SettingsCheckerTest, UnknownKeysWarnWithoutFailing) {
  // The three extra lines follow site.test's own keys and so belong to that section. Maxsise is
  // close enough to a known key to earn a suggestion and Colour is not, while maxsize is a known
  // key in small letters and draws nothing, which leaves 2 warnings.
  WriteFile(
      ini, Section("site.test", Sound()) + "Maxsise=1\r\nmaxsize=2\r\nColour=red\r\n" + Section("other.test", Sound()));
  const TRun run = RunCheck({ini});
  EXPECT_EQ(run.out, ini + ": [site.test] Maxsise: unknown key; Maxsize?\n" + ini +
                         ": [site.test] Colour: unknown key\n" + ini + ": 2 sections, all sound; 2 warnings above\n");
  EXPECT_EQ(run.status, 0);
}

// Against the server's --root: a DirRoot outside it, or an HttpRoot path that is not where it serves
// DirRoot, gives links that 404; a warning, as the files may be served some other way.
TEST_F(SettingsCheckerTest, RootWarnsOfLinksThatWouldNotBeServed) {
  struct TCase {
    const char* name;
    std::string root;
    const char* httpRoot;
    std::string line;  // after "<file>: [site.test] ", empty for none
    std::string resumeDir = std::string();
  };
  // Exists so that the root www/.. leads back to dir, from which store is served at /store/.
  std::filesystem::create_directory(dir / "www");
  std::filesystem::create_directory(dir / "www/up");
  // HttpRoot fits when it equals what is left of DirRoot after the root: root dir gives /store/,
  // root dir/store/ gives /. The root dir/st is a prefix of dir/store/ as text but not its parent,
  // so the comparison has to go by whole path components.
  const TCase cases[] = {
      {"served where HttpRoot says", dir.Path(), "/store/", ""},
      {"the root itself, a trailing slash", dir / "store/", "/", ""},
      {"a root given with dots", dir / "www/..", "/store/", ""},
      {"HttpRoot elsewhere", dir.Path(), "/files/",
       "HttpRoot: /files/ is not where the served root " + dir.Path() +
           " serves DirRoot (/store/), so the links to stored files would give 404"},
      {"an absolute URL is served by another", dir.Path(), "https://cdn.example/up/", ""},
      {"outside the root", dir / "www", "/store/",
       "DirRoot: " + Shown(dir / "store/") + " lies outside the served root " + dir / "www" +
           ", so the links to stored files would give 404"},
      {"a sibling sharing the prefix", dir / "st", "/store/",
       "DirRoot: " + Shown(dir / "store/") + " lies outside the served root " + dir / "st" +
           ", so the links to stored files would give 404"},
      {"ResumeDir inside the root", dir.Path(), "/store/",
       "ResumeDir: " + Shown(dir / "resume/") + " lies inside the served root " + dir.Path() +
           ", so the server would hand out the bytes of unfinished uploads",
       dir / "resume/"},
      {"ResumeDir the root itself, through dots", dir / "store/", "/",
       "ResumeDir: " + Shown(dir / "store/../store/") + " lies inside the served root " + dir / "store/" +
           ", so the server would hand out the bytes of unfinished uploads",
       dir / "store/../store/"},
      {"ResumeDir beside the root", dir / "store/", "/", "", dir / "resume/"},
  };
  for (const TCase& c : cases) {
    TKeys keys = Sound();
    keys.HttpRoot = c.httpRoot;
    keys.ResumeDir = c.resumeDir;
    WriteFile(ini, Section("site.test", keys));
    const TRun run = RunCheck({"--root", c.root, ini});
    const std::string warning = c.line.empty() ? "" : ini + ": [site.test] " + c.line + "\n";
    EXPECT_EQ(run.out, warning + ini + ": 1 section, all sound" + (c.line.empty() ? "" : "; 1 warning above") + "\n")
        << c.name;
    EXPECT_EQ(run.status, 0) << c.name;
  }
  // An empty value, as a service's unset variable gives it, compares nothing.
  EXPECT_EQ(RunCheck({"--root", "", ini}).out, ini + ": 1 section, all sound\n");
}

#ifndef _WIN32
// A ResumeDir on another file system than DirRoot: a finished upload could not be renamed into place. Needs
// a writable directory on another device than the temporary directory (a tmpfs such as /dev/shm).
TEST_F(SettingsCheckerTest, ResumeDirOnAnotherFileSystemThanDirRoot) {
  struct stat here {};
  ASSERT_EQ(::stat(dir.Path().c_str(), &here), 0);
  std::string other;
  for (const char* candidate : {"/dev/shm", "/run", "/var/tmp", "/tmp"}) {
    struct stat there {};
    // st_dev identifies the file system, so a candidate that is missing or on the same one as the
    // temporary directory is no use.
    if (::stat(candidate, &there) != 0 || there.st_dev == here.st_dev) continue;
    std::string pattern = std::string(candidate) + "/sitedrop-check.XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so the string must be writable and holds
    // the real path afterwards. It fails where this user may not write, and the loop goes on to
    // the next candidate.
    if (::mkdtemp(pattern.data()) != nullptr) {
      other = pattern;
      break;
    }
  }
  if (other.empty()) GTEST_SKIP() << "no writable directory on another file system than " << dir.Path();
  TKeys keys = Sound();
  keys.ResumeDir = other + "/";
  WriteFile(ini, Section("site.test", keys));
  const TRun run = RunCheck({ini});
  // Lies outside dir, so it is removed here, before the checks; remove deletes a directory only
  // when it is empty.
  std::filesystem::remove(other);
  EXPECT_EQ(run.out, ini + ": [site.test] ResumeDir: " + other + "/ is not on the file system of DirRoot " +
                         Shown(dir / "store/") + ", so no finished upload could be moved into place\n");
  EXPECT_EQ(run.status, 1);
}
#endif

// The example site's settings, with their paths made absolute and its ResumeDir made as scripts/serve.sh
// makes them.
TEST_F(SettingsCheckerTest, TheExampleSitePasses) {
  std::string text = ReadFile(std::string(SITEDROP_SOURCE_DIR) + "/site/sitedrop.ini");
  // The "=" in front limits the change to values that begin with the folder, so the same text
  // elsewhere in a line stays.
  for (const std::string folder : {"site/", "build/serve/"}) {
    const std::string relative = "=" + folder, absolute = "=" + std::string(SITEDROP_SOURCE_DIR) + "/" + folder;
    // The search goes on after the inserted text. With a source directory of /src, "=site/ok.html"
    // becomes "=/src/site/ok.html" and the next look starts at "ok.html".
    for (size_t at = text.find(relative); at != std::string::npos; at = text.find(relative, at + absolute.size()))
      text.replace(at, relative.size(), absolute);
  }
  // A ResumeDir that does not exist would be reported as a mistake. The call succeeds as well when
  // an earlier run made the directory.
  std::filesystem::create_directories(std::string(SITEDROP_SOURCE_DIR) + "/build/serve/resume");
  WriteFile(ini, text);
  const TRun run = RunCheck({"--host", "localhost:8080", ini});
  EXPECT_EQ(run.out,
            ini + ": Host \"localhost:8080\" uses section [localhost:8080]\n" + ini + ": 2 sections, all sound\n");
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace sitedrop
