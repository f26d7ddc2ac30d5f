#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/CodePages.h"
#include "platform/Env.h"
#include "platform/Exceptions.h"
#include "upload/ClientNames.h"
#include "upload/Messages.h"
#include "upload/ResultPages.h"
#include "upload/UploadNames.h"

namespace sitedrop {
namespace {

// A storage root with the system's own Latin-1 letters in it: they must come out of every page as they are.
const std::string kRoot = "\\srv\\d\xE9j\xE0\\";

struct TNameCase {
  const char* name;
  std::string dir;          // TargetDir as the reader makes it
  std::string file;         // FileName as received
  bool windows1252;         // holds bytes that are read as windows-1252 (the ANSI code page under test)
  std::string storedDir;    // UTF-8
  std::string storedFile;   // UTF-8
  std::u16string wideFile;  // the stored name's UTF-16 form (Windows)
  std::string urlPath;      // below HttpRoot
  std::string pageTail;     // the quoted path after the root in the creation failure's page text
};

// One name in every encoding a client uses, and the names that no encoding makes sense of.
const TNameCase kNames[] = {
    {"ASCII", "photos\\", "cat.jpg", false, "photos\\", "cat.jpg", u"cat.jpg", "photos/cat.jpg", "photos\\cat.jpg"},
    {"ASCII needing escapes", "a b\\", "<b>&\"'#?%.txt", false, "a b\\", "<b>&\"'#?%.txt", u"<b>&\"'#?%.txt",
     "a%20b/%3Cb%3E%26%22%27%23%3F%25.txt", "a b\\&lt;b&gt;&amp;&quot;&#39;#?%.txt"},
    {"UTF-8 accented", "\xC3\xA9t\xC3\xA9\\", "caf\xC3\xA9.txt", false, "\xC3\xA9t\xC3\xA9\\", "caf\xC3\xA9.txt",
     u"caf\u00E9.txt", "%C3%A9t%C3%A9/caf%C3%A9.txt", "&#233;t&#233;\\caf&#233;.txt"},
    {"windows-1252 accented", "\xE9t\xE9\\", "caf\xE9.txt", true, "\xC3\xA9t\xC3\xA9\\", "caf\xC3\xA9.txt",
     u"caf\u00E9.txt", "%C3%A9t%C3%A9/caf%C3%A9.txt", "&#233;t&#233;\\caf&#233;.txt"},
    {"windows-1252 signs and an undefined byte", "\\", "\x80\x92\x81.txt", true, "\\",
     "\xE2\x82\xAC\xE2\x80\x99\xC2\x81.txt", u"\u20AC\u2019\u0081.txt", "/%E2%82%AC%E2%80%99%C2%81.txt",
     "\\&#8364;&#8217;&#129;.txt"},
    {"CJK", "\xE6\x96\x87\\", "\xE4\xB8\xAD\xE6\x96\x87.txt", false, "\xE6\x96\x87\\", "\xE4\xB8\xAD\xE6\x96\x87.txt",
     u"\u4E2D\u6587.txt", "%E6%96%87/%E4%B8%AD%E6%96%87.txt", "&#25991;\\&#20013;&#25991;.txt"},
    {"four-byte emoji", "\\", "\xF0\x9F\x98\x80.jpg", false, "\\", "\xF0\x9F\x98\x80.jpg", u"\U0001F600.jpg",
     "/%F0%9F%98%80.jpg", "\\&#128512;.jpg"},
    {"invalid UTF-8: a sequence cut short", "\\", "caf\xC3.txt", true, "\\", "caf\xC3\x83.txt", u"caf\u00C3.txt",
     "/caf%C3%83.txt", "\\caf&#195;.txt"},
    {"invalid UTF-8: a valid sequence beside a Latin-1 byte", "\\", "\xE9t\xC3\xA9.txt", true, "\\",
     "\xC3\xA9t\xC3\x83\xC2\xA9.txt", u"\u00E9t\u00C3\u00A9.txt", "/%C3%A9t%C3%83%C2%A9.txt",
     "\\&#233;t&#195;&#169;.txt"},
    {"invalid UTF-8: an encoded surrogate", "\\", "\xED\xA0\x80", true, "\\", "\xC3\xAD\xC2\xA0\xE2\x82\xAC",
     u"\u00ED\u00A0\u20AC", "/%C3%AD%C2%A0%E2%82%AC", "\\&#237;&#160;&#8364;"},
    {"directory in UTF-8, name in windows-1252", "\xC3\xA9t\xC3\xA9\\", "\xE0.txt", true, "\xC3\xA9t\xC3\xA9\\",
     "\xC3\xA0.txt", u"\u00E0.txt", "%C3%A9t%C3%A9/%C3%A0.txt", "&#233;t&#233;\\&#224;.txt"},
};

bool AnsiIsWindows1252() {
#ifdef _WIN32
  return ::GetACP() == 1252;
#else
  return true;
#endif
}

TEST(ClientNames, OneNameOneStoredFormOneUrlOnePageText) {
  for (const auto& c : kNames) {
    if (c.windows1252 && !AnsiIsWindows1252()) {
      ADD_FAILURE() << c.name << ": the ANSI code page is not 1252 here";
      continue;
    }
    TUploadState state;
    state.TargetDir = c.dir;
    state.FileName = c.file;
    EXPECT_EQ(StoredName(c.dir), c.storedDir) << c.name;
    EXPECT_EQ(StoredName(c.file), c.storedFile) << c.name;
    EXPECT_EQ(StoredTail(state), c.storedDir + c.storedFile) << c.name;
#ifdef _WIN32
    const std::wstring wide = WideFromUtf8(StoredName(c.file));
    EXPECT_EQ(std::u16string(wide.begin(), wide.end()), c.wideFile) << c.name;
#endif
    EXPECT_EQ(StoredUrlPath(state), c.urlPath) << c.name;

    TQuote quote;
    const std::string message = CannotCreateTarget(TClientPath{kRoot, StoredTail(state)}, &quote);
    EXPECT_EQ(message, messages::CannotCreateFile(SystemPath(kRoot + StoredTail(state)))) << c.name;
    EXPECT_EQ(ErrorMessageInPage(message, quote),
              "Impossible de cr\xE9"
              "er le fichier " +
                  SystemPath(kRoot) + SystemPath(c.pageTail))
        << c.name;
  }
}

// A message and the client's text it quotes, as the upload composes them.
struct TQuoted {
  std::string message;
  TQuote quote;
};

TQuoted TypeRefusal(const std::string& extension) {
  TQuoted quoted;
  quoted.message = messages::TypeNotAllowed(extension, &quoted.quote);
  return quoted;
}

TQuoted CreateFailure(const std::string& root, const std::string& tail) {
  TQuoted quoted;
  quoted.message = CannotCreateTarget(TClientPath{root, tail}, &quoted.quote);
  return quoted;
}

// Only the client's text is read as UTF-8: the message's own words and the settings' text keep their
// bytes, even where they would make a UTF-8 sequence.
TEST(ClientNames, ErrorPageShowsOnlyTheQuotedClientTextAsCharacters) {
  struct TCase {
    const char* name;
    TQuoted error;
    std::string page;
  };
  const TCase cases[] = {
      {"UTF-8 extension", TypeRefusal("p\xC3\xA9g"), "Type de fichier non autoris\xE9 ! (p&#233;g)"},
      {"windows-1252 extension keeps its bytes", TypeRefusal("p\xE9g"), "Type de fichier non autoris\xE9 ! (p\xE9g)"},
      {"escaped extension", TypeRefusal("<\xE4\xB8\xAD>"), "Type de fichier non autoris\xE9 ! (&lt;&#20013;&gt;)"},
      {"the system's own Latin-1 words", {messages::kFileExists, {}}, "Ce fichier existe d\xE9j\xE0 !"},
      {"settings text that looks like UTF-8",
       {messages::SizeTooLarge(2, "<\xC3\xA9>"), {}},
       "Taille de fichier (2 kb) sup\xE9rieure \xE0 &lt;\xC3\xA9&gt; kb !"},
      {"a root that looks like UTF-8", CreateFailure("\\r\xC3\xA9\\", "x\xC3\xA9"),
       SystemPath("Impossible de cr\xE9"
                  "er le fichier \\r\xC3\xA9\\") +
           "x&#233;"},
      {"a path that quotes nothing",
       {messages::CannotCreateFile(SystemPath("\\elsewhere\\\xC3\xA9")), {}},
       SystemPath("Impossible de cr\xE9"
                  "er le fichier \\elsewhere\\\xC3\xA9")},
      {"no root: the whole path is the client's", CreateFailure("", "\xC3\xA9"),
       "Impossible de cr\xE9"
       "er le fichier &#233;"},
      {"a quote past the end is cut to the message", {"ab\xC3\xA9", {2, 9}}, "ab&#233;"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorMessageInPage(c.error.message, c.error.quote), c.page) << c.name;
}

// The client's text of a failure met while storing: the names below DirRoot of the target's creation
// failure, and nothing in any other failure.
TEST(ClientNames, OnlyTheTargetsCreationFailureQuotesItsNames) {
  TSiteSettings settings;
  settings.DirRoot = kRoot;
  TUploadState state;
  state.TargetDir = "d\\";
  state.FileName = "\xC3\xA9.jpg";
  const TQuote target =
      TargetQuote(EFCreateError(CannotCreateTarget(TargetFilePath(settings, state))), settings, state);
  EXPECT_EQ(ErrorMessageInPage(CannotCreateTarget(TargetFilePath(settings, state)), target),
            "Impossible de cr\xE9"
            "er le fichier " +
                SystemPath(kRoot + "d\\") + "&#233;.jpg");
  const TQuote other =
      TargetQuote(EFCreateError(messages::CannotCreateFile(SystemPath(kRoot + "x.jpg"))), settings, state);
  EXPECT_EQ(other.Size, 0u);
  EXPECT_EQ(TargetQuote(EWriteError(messages::kWriteError), settings, state).Size, 0u);
}

}  // namespace
}  // namespace sitedrop
