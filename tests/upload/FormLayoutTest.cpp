/*
 * Checks how an upload gets from a multipart form body to a file on disk. The first tests run the
 * form reader alone and look at where it places the content; the next ones pin down how the
 * directory, the file name and the extension are derived from the client's text. The StoreTest
 * fixture then sends whole bodies through ProcessUpload into a temporary directory. A refusal
 * comes back as text in the upload state, while a failure of the file system is thrown, so the
 * fixture has one helper for each outcome. Settings and injected faults last from one upload to
 * the next within a test, so a test that changes them must put back what its later steps rely on.
 */
#include <gtest/gtest.h>

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

#include "platform/Exceptions.h"
#include "support/FaultEnv.h"
#include "support/SystemErrors.h"
#include "support/Forms.h"
#include "support/TempDir.h"
#include "upload/FormReader.h"
#include "upload/Storage.h"
#include "upload/Unit1.h"

namespace sitedrop {
namespace {

using testing::Form;
using testing::ListDir;
using testing::ReadFile;
using testing::TTempDir;
using testing::Win;
using testing::WriteFile;

// The failure names the target as the system takes it: POSIX with slashes, Windows with backslashes.
std::string CreateFailure(const std::string& path) {
  // The literal is split after \xE9 because a hex escape takes in every hex digit that follows:
  // the "e" of "er" would otherwise become part of the escape.
  return "Impossible de cr\xE9"
         "er le fichier " +
         SystemPath(Win(path));
}

// Compared byte for byte with state.ErrorMessage, so the accented letters must stay the single
// Latin-1 bytes E9 and E0, whatever encoding an editor would prefer.
const char kMalformed[] = "Formulaire mal form\xE9 !";
const char kExists[] = "Ce fichier existe d\xE9j\xE0 !";

// The method is a member, so each call builds a whole module on the default environment. The site
// files are a named local because the module is constructed from them and must not outlive them.
std::string ExtractPartFileName(const std::string& header) {
  TSiteFiles files(DefaultEnv());
  return TWebModule1(DefaultEnv(), files).ExtractPartFileName(header);
}

// The offsets count from the first byte of the body. The content runs from 161 to 166, and the
// remaining 11 bytes are CR LF, --XyZ-- and CR LF, which gives 177. Later tests cut this same body
// at fixed offsets, so a change to what Form writes has to show up here in the size check first.
TEST(FormLayout, TheExampleBodyLocatesItsFiveBytes) {
  const std::string body = Form("photos", "cat.jpg", "HELLO");
  ASSERT_EQ(body.size(), 177u);
  TUploadState state;
  TFormLayout layout;
  ASSERT_TRUE(ReadFormLayout(body, state, layout));
  EXPECT_EQ(state.TargetDir, "photos\\");
  EXPECT_EQ(layout.ContentStart, 161);
  EXPECT_EQ(layout.ContentSize, 5);
  EXPECT_EQ(layout.FileHeader.size(), 100u);
  EXPECT_EQ(ExtractPartFileName(layout.FileHeader), "cat.jpg");
}

TEST(FormLayout, ContentEndsAtTheFirstRealDelimiterWhateverTheBoundaryAndTail) {
  // The boundary alone does not end the content. "--XyZa" and "--XyZ x" go on with something other
  // than "--" or CR LF, "--Xy" stops a letter short, and the last "\r\n-" is a delimiter's
  // beginning that runs straight into the real one.
  const std::string content = "a\r\n--XyZa\r\n--XyZ x\r\n--Xy\r\n-";  // look-alikes stay in the content
  struct TCase {
    const char* name;
    std::string body;
    std::string content;
  };
  // In the CR boundary case the content ends in "\r\n--a\r", which matches the delimiter up to its
  // last byte. The next byte is the CR that opens the real delimiter, so a failed match must be
  // able to start again at the very byte that broke it. The further field case drops the final
  // "--" and CR LF and puts a CR LF there instead, which shows that a delimiter between two parts
  // ends the file as well as the closing one does.
  const TCase cases[] = {
      {"look-alike delimiters in the content", Form("d", "f.bin", content), content},
      {"long boundary", Form("d", "f.bin", "xyz", std::string(70, 'b')), "xyz"},
      {"one-letter boundary", Form("d", "f.bin", "xyz", "b"), "xyz"},
      {"boundary holding a CR", Form("d", "f.bin", "x\r\n--a\rbc\r\n--a\r", "a\rb"), "x\r\n--a\rbc\r\n--a\r"},
      {"empty content", Form("d", "f.bin", ""), ""},
      {"no final CR LF", Form("d", "f.bin", "xyz").substr(0, Form("d", "f.bin", "xyz").size() - 2), "xyz"},
      {"an epilogue", Form("d", "f.bin", "xyz") + "epilogue\r\n--XyZ--\r\n", "xyz"},
      {"a further field after the file",
       Form("d", "f.bin", "xyz").substr(0, Form("d", "f.bin", "xyz").size() - 4) +
           "\r\nContent-Disposition: form-data; name=\"go\"\r\n\r\nSend\r\n--XyZ--\r\n",
       "xyz"},
  };
  for (const auto& c : cases) {
    TUploadState state;
    TFormLayout layout;
    ASSERT_TRUE(ReadFormLayout(c.body, state, layout)) << c.name;
    EXPECT_EQ(c.body.substr(layout.ContentStart, layout.ContentSize), c.content) << c.name;
  }
}

// The content is handed out whole and alike however the body is cut into pieces: a CR LF, a look-alike
// delimiter or the real one may straddle any two pieces, and lie anywhere against the 16-byte steps of the
// search for CR LF.
TEST(FormLayout, ContentIsTheSameWhereverThePiecesBreak) {
  class TCollect : public TFormReader::TSink {
   public:
    void FileHeader(const std::string&) override {}
    // One file may arrive in several calls. Appending them makes only the joined bytes count, so
    // the reader is free to hand out different chunks for different cuts.
    void Content(const uint8_t* data, size_t count) override {
      Bytes.append(reinterpret_cast<const char*>(data), count);
    }
    std::string Bytes;
  };
  // Two endings alternate. CR LF--XyZ becomes a look-alike through the "c" that opens the next
  // run, and every third run ends in CR CR LF CR. The last run (i = 51) has the second ending, so
  // the content closes with a CR directly before the real delimiter's CR LF.
  std::string content;
  // Runs of up to 19 bytes between the CRs, then of 50 to 147, beyond the 64 bytes a step may look at.
  for (int i = 0; i < 52; ++i)
    content += std::string(static_cast<size_t>(i < 40 ? i % 19 + 1 : 50 + (i % 10) * 11), 'c') +
               (i % 3 ? "\r\n--XyZ" : "\r\r\n\r");
  const std::string body = Form("d", "f.bin", content);
  // Both ends of the range matter: a cut of 0 feeds an empty piece first, and a cut at the full
  // size feeds everything at once. After the cut, steps of 1 break the body between all remaining
  // bytes, steps of 17 drift by one against the 16-byte search, and the full size leaves a single
  // second piece.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    for (size_t second : {size_t{1}, size_t{17}, body.size()}) {
      TUploadState state;
      TCollect sink;
      TFormReader reader(state, sink);
      const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
      reader.Feed({bytes, cut});
      for (size_t at = cut; at < body.size(); at += second)
        reader.Feed({bytes + at, std::min(second, body.size() - at)});
      ASSERT_TRUE(reader.Complete()) << cut << " " << second;
      ASSERT_TRUE(sink.Bytes == content) << cut << " " << second;
    }
  }
}

// The cuts are offsets in the 177-byte example: 58 stops before the directory's line end, 150
// inside the file headers, and 170 after the CR LF and two dashes that follow HELLO. Without a
// delimiter the reader cannot tell whether the content is complete, so it has to report failure
// even when all five bytes were there.
TEST(FormLayout, MissingTerminatorsAreMalformed) {
  const std::string body = Form("photos", "cat.jpg", "HELLO");
  const std::pair<const char*, std::string> cases[] = {
      {"empty body", ""},
      {"no blank line after the first headers", "--XyZ\r\nContent-Disposition: form-data; name=\"dir\"\r\n"},
      {"no line end after the directory", body.substr(0, 58)},
      {"no blank line after the file headers", body.substr(0, 150)},
      {"no closing delimiter", body.substr(0, 170)},
      {"delimiter followed by neither -- nor CR LF", body.substr(0, 172) + "x"},
      {"a closing delimiter of another boundary", body.substr(0, 166) + "\r\n--XyQ--\r\n"},
  };
  for (const auto& [name, text] : cases) {
    TUploadState state;
    TFormLayout layout;
    EXPECT_FALSE(ReadFormLayout(text, state, layout)) << name;
  }
}

// A body made to defeat a naive search still costs one pass: this finishes at once, while a quadratic
// search would not finish within the test's timeout.
TEST(FormLayout, SearchStaysLinearOnAHostileBody) {
  // Each "\r\n-" agrees with the first three bytes of the delimiter and breaks on the fourth, two
  // million times over. The content is 6,000,000 bytes, which still fits the int32_t size it is
  // compared with.
  std::string hostile;
  for (int i = 0; i < 2000000; ++i) hostile += "\r\n-";
  const std::string body = Form("d", "f", hostile, std::string(2000, '-'));
  TUploadState state;
  TFormLayout layout;
  ASSERT_TRUE(ReadFormLayout(body, state, layout));
  EXPECT_EQ(layout.ContentSize, static_cast<int32_t>(hostile.size()));
}

// The expected values fit one order of steps: cut at a NUL, add a backslash unless one ends the
// value, then remove each "..". For "..\.." this gives "..\..\" and then two backslashes; removing
// first would leave a single backslash and add none. Forward slashes stay as they are, so "x/../y"
// keeps two in a row.
TEST(TargetDirValue, IsNormalised) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\\"},         {"photos", "photos\\"},
      {"a\\", "a\\"},     {"x/../y", "x//y\\"},
      {"..\\..", "\\\\"}, {"...", ".\\"},
      {"....", "\\"},     {"\\lead", "\\lead\\"},
      {"a/b", "a/b\\"},   {std::string("a\0b", 3), "a\\"},
      {"..", "\\"},
  };
  for (const auto& [value, dir] : cases) {
    TUploadState state;
    TFormLayout layout;
    ASSERT_TRUE(ReadFormLayout(Form(value, "f.txt", "x"), state, layout)) << value;
    EXPECT_EQ(state.TargetDir, dir) << value;
  }
}

// The value runs to the next quote and is cut at a NUL; the name is then what follows the last
// slash, backslash or colon. For a\"b.jpg the value therefore ends as "a\", and nothing follows
// its backslash. A bare "." or ".." counts as no name, but "..." is kept.
TEST(ExtractPartFileName, TakesTheBareName) {
  const std::pair<std::string, std::string> cases[] = {
      {"filename=\"C:\\My Pictures\\cat.jpg\"", "cat.jpg"},
      {"filename=\"../../cat.jpg\"", "cat.jpg"},
      {"filename=\"dir/sub/cat.jpg\"", "cat.jpg"},
      {"filename=\"x:cat.jpg\"", "cat.jpg"},
      {"filename=\"\"", ""},
      {"filename=\"a/..\"", ""},
      {"filename=\".\"", ""},
      {"filename=\"..\"", ""},
      {"filename=\"...\"", "..."},
      {"name=\"file\"\r\nContent-Type: x\r\n\r\n", ""},  // no filename parameter
      {"FILENAME=\"cat.jpg\"", ""},                      // the parameter's case matters
      {"filename=cat.jpg", ""},
      {"filename=\"unclosed", ""},
      {std::string("filename=\"ab\0c\"", 15), "ab"},
      {"name=\"f\"; filename=\"a\\\"b.jpg\"", ""},  // no escapes: the value ends at the quote
      {"filename=\"\xE9t\xE9 1.txt\"", "\xE9t\xE9 1.txt"},
      {"filename=\"one\"; filename=\"two\"", "one"},
  };
  for (const auto& [header, name] : cases) EXPECT_EQ(ExtractPartFileName(header), name) << header;
}

TEST(ExtensionOf, TakesTheLastDotWithinFiveBytesOfTheEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"cat.jpeg", "jpeg"}, {"cat.jpg", "jpg"}, {"a.tar.gz", "gz"}, {"a.bc.d", "bc.d"},  {"a.b.c", "b.c"},
      {"noext", "???"},     {"x.y", "???"},     {"cat.", "???"},    {"x.abcdef", "???"}, {".htaccess", "???"},
      {".a", ".a"},         {"", "???"},        {".abc", "abc"},    {"a.JPG", "JPG"},    {".ab", "ab"},
  };
  for (const auto& [name, extension] : cases) EXPECT_EQ(ExtensionOf(name), extension) << name;
}

// ProcessUpload over a storage root in a temporary directory.
class StoreTest : public ::testing::Test {
 protected:
  // The defaults let a new upload through, so each test changes only the setting it is about.
  // DirRoot needs its closing separator because it is joined to the directory as plain text. The
  // limit is held twice: MaxSizeKb is the number compared, Maxsize the text quoted in the refusal.
  StoreTest() {
    std::filesystem::create_directory(root / "store");
    settings.DirRoot = Win(root / "store/");
    settings.Extensions = "*";
    settings.AllowReplace = "no";
    settings.Maxsize = "1024";
    settings.MaxSizeKb = 1024;
  }
  std::string Upload(const std::string& dir, const std::string& name, const std::string& content) {
    return UploadBody(Form(dir, name, content));
  }
  // Returns the refusal text, empty when the file was stored. The state is replaced before each
  // run so that an earlier message or name cannot pass for this upload's result; it stays readable
  // afterwards, also when ProcessUpload throws. The stream is handed over as the write left it,
  // without a rewind.
  std::string UploadBody(const std::string& body) {
    TMemoryStream stream;
    stream.Write(body.data(), static_cast<int32_t>(body.size()));
    state = TUploadState{};
    TWebModule1(env, files).ProcessUpload(stream, settings, state);
    return state.ErrorMessage;
  }
  // For uploads that should throw. If nothing is thrown, the returned text carries the refusal
  // message instead, so a failed comparison shows which way the upload really went.
  std::string Failure(const std::string& dir, const std::string& name, const std::string& content) {
    try {
      Upload(dir, name, content);
    } catch (const Exception& e) {
      return std::string(e.ClassName()) + ": " + e.Message();
    }
    return "no failure; message: " + state.ErrorMessage;
  }
  // Members are constructed in this order: env has to come before files, which is built from it.
  TTempDir root;
  TFaultEnv env;
  TSiteFiles files{env};
  TSiteSettings settings;
  TUploadState state;
};

TEST_F(StoreTest, TheExampleIsStoredByteForByte) {
  EXPECT_EQ(Upload("photos", "cat.jpg", "HELLO"), "");
  EXPECT_EQ(state.TargetDir, "photos\\");
  EXPECT_EQ(state.FileName, "cat.jpg");
  EXPECT_EQ(ReadFile(root / "store/photos/cat.jpg"), "HELLO");
  // The length is given because the data starts with a NUL. It holds a look-alike delimiter broken
  // by the byte FF and ends in its own CR LF, of which nothing may be lost to the CR LF that
  // belongs to the real delimiter.
  const std::string binary("\0\r\n--XyZ\xFF\x80\r\n", 12);
  EXPECT_EQ(Upload("", "b.bin", binary), "");
  EXPECT_EQ(ReadFile(root / "store/b.bin"), binary);
  EXPECT_EQ(ListDir(root / "store"), "b.bin photos");  // no temporary file left
  EXPECT_EQ(ListDir(root / "store/photos"), "cat.jpg");
}

TEST_F(StoreTest, ExtensionRuleComparesWholeEntriesWithoutCase) {
  struct TCase {
    const char* list;
    const char* name;
    std::string message;
  };
  const TCase cases[] = {
      {"jpg,gif", "cat.JPG", ""},
      {"jpg,gif", "cat.jpeg", "Type de fichier non autoris\xE9 ! (jpeg)"},
      {"jpg,gif", "noext", "Type de fichier non autoris\xE9 ! (\?\?\?)"},
      {"jpg, gif", "cat.gif", "Type de fichier non autoris\xE9 ! (gif)"},
      {"jpg,???", "noext2", ""},
      {"JPG", "a.jpg", ""},
      {"jpgx", "b.jpg", "Type de fichier non autoris\xE9 ! (jpg)"},
      {"tar.gz", "a.tar.gz", "Type de fichier non autoris\xE9 ! (gz)"},
      {"*", "any.thing", ""},
      {"*,jpg", "a.png", "Type de fichier non autoris\xE9 ! (png)"},
  };
  for (const auto& c : cases) {
    settings.Extensions = c.list;
    EXPECT_EQ(Upload("", c.name, "x"), c.message) << c.list << " " << c.name;
    EXPECT_EQ(std::filesystem::exists(root / "store/" + c.name), c.message.empty()) << c.list << " " << c.name;
  }
}

TEST_F(StoreTest, OverwriteRuleAndReplacing) {
  WriteFile(root / "store/a.txt", "old");
  EXPECT_EQ(Upload("", "a.txt", "new"), kExists);
  EXPECT_EQ(ReadFile(root / "store/a.txt"), "old");

  settings.Extensions = "jpg";  // both rules fail: the later message stays
  EXPECT_EQ(Upload("", "a.txt", "new"), "Type de fichier non autoris\xE9 ! (txt)");
  settings.Extensions = "*";

  // The setting's own spelling is uploaded as the content, so each pass proves that it replaced
  // what the previous one had stored.
  for (const char* yes : {"YES", "yes", "Yes"}) {
    settings.AllowReplace = yes;
    EXPECT_EQ(Upload("", "a.txt", yes), "") << yes;
    EXPECT_EQ(ReadFile(root / "store/a.txt"), yes);
  }
  // The value is not trimmed: with a space after it, "yes" no longer permits replacing.
  settings.AllowReplace = "yes ";
  EXPECT_EQ(Upload("", "a.txt", "new"), kExists);
  EXPECT_EQ(ListDir(root / "store"), "a.txt");
}

// The overwrite rule comes before the size rule and before any failure of the file operations, wherever
// that failure strikes: while the file is made and written, or while it is flushed and named.
TEST_F(StoreTest, ATakenNameWinsOverTheSizeAndEveryFailure) {
  WriteFile(root / "store/a.txt", "old");
  struct TCase {
    const char* name;
    int32_t maxKb;
    // Naming fails through a different call on each system. POSIX link refuses a name that already
    // exists, whereas rename would replace it.
    TEnvCall call;  // the call that fails once; Open (the settings are not read here) for none
  } const cases[] = {
      {"over Maxsize", 1, TEnvCall::Open},
      {"creating the file", 1024, TEnvCall::Create},
      {"writing it", 1024, TEnvCall::Write},
      {"flushing it", 1024, TEnvCall::Flush},
#ifdef _WIN32
      {"naming it", 1024, TEnvCall::Rename},
#else
      {"naming it", 1024, TEnvCall::Link},
#endif
  };
  for (const auto& c : cases) {
    settings.MaxSizeKb = c.maxKb;
    if (c.call != TEnvCall::Open) env.FailCall(c.call, 1, testing::kIoError);
    EXPECT_EQ(Upload("", "a.txt", std::string(3000, 'n')), kExists) << c.name;
    EXPECT_EQ(ReadFile(root / "store/a.txt"), "old") << c.name;
    EXPECT_EQ(ListDir(root / "store"), "a.txt") << c.name;
    // A fault that the upload never reached would otherwise still be armed for the next case.
    env.ClearFailures();
  }
  // The same failures for a free name are the failures' own answers.
  settings.MaxSizeKb = 1;
  // The number alone decides, but the message quotes this text, so both have to say 1. The 3000
  // bytes count as 2 kb because the division drops the remainder.
  settings.Maxsize = "1";
  EXPECT_EQ(Upload("", "b.txt", std::string(3000, 'n')), "Taille de fichier (2 kb) sup\xE9rieure \xE0 1 kb !");
  settings.MaxSizeKb = 1024;
  env.FailCall(TEnvCall::Flush, 1, testing::kIoError);
  EXPECT_EQ(Failure("", "b.txt", "new"), "EWriteError: Erreur d'\xE9"
                                          "criture dans le flux");
  EXPECT_EQ(ListDir(root / "store"), "a.txt");
}

// The type is checked before the target directory is made, so a refused extension leaves no empty
// "new" behind.
TEST_F(StoreTest, RefusalsByTheRulesMakeNoDirectory) {
  WriteFile(root / "store/a.txt", "old");
  settings.Extensions = "txt";
  EXPECT_EQ(Upload("new", "a.jpg", "x"), "Type de fichier non autoris\xE9 ! (jpg)");
  EXPECT_EQ(ListDir(root / "store"), "a.txt");
}

TEST_F(StoreTest, SizeRuleAtItsExactBoundaries) {
  struct TCase {
    int32_t maxKb;
    const char* maxText;
    size_t bytes;
    std::string message;
  };
  // Sizes are compared in whole kilobytes, rounded down. 1049599 bytes are one short of 1025 *
  // 1024 and count as 1024 kb, which is allowed; one byte more makes 1025. A limit of 0 is a real
  // limit that still admits up to 1023 bytes, and a negative one refuses even an empty file, since
  // 0 is above -5.
  const TCase cases[] = {
      {1024, "1024", 1049599, ""},
      {1024, "1024", 1049600, "Taille de fichier (1025 kb) sup\xE9rieure \xE0 1024 kb !"},
      {1024, "$400", 1049600, "Taille de fichier (1025 kb) sup\xE9rieure \xE0 $400 kb !"},
      {0, "0", 1023, ""},
      {0, "0", 1024, "Taille de fichier (1 kb) sup\xE9rieure \xE0 0 kb !"},
      {0, "0", 0, ""},
      {-5, "-5", 0, "Taille de fichier (0 kb) sup\xE9rieure \xE0 -5 kb !"},
  };
  int n = 0;
  for (const auto& c : cases) {
    settings.MaxSizeKb = c.maxKb;
    settings.Maxsize = c.maxText;
    const std::string name = "f" + std::to_string(n++) + ".bin";
    EXPECT_EQ(Upload("sized", name, std::string(c.bytes, 's')), c.message) << c.bytes << " under " << c.maxText;
    if (c.message.empty()) {
      EXPECT_EQ(ReadFile(root / "store/sized/" + name).size(), c.bytes);
    }
  }
  EXPECT_EQ(ListDir(root / "store/sized"), "f0.bin f3.bin f5.bin");  // the directory stays after refusals
}

TEST_F(StoreTest, CreationFailuresNameTheTargetPath) {
  // The target name is taken by a directory. The overwrite rule does not report that as an
  // existing file, so the upload goes on to the creation failure, with or without AllowReplace.
  std::filesystem::create_directories(root / "store/taken/d.txt");
  EXPECT_EQ(Failure("taken", "d.txt", "x"), "EFCreateError: " + CreateFailure(root / "store/taken/d.txt"));
  settings.AllowReplace = "yes";
  EXPECT_EQ(Failure("taken", "d.txt", "x"), "EFCreateError: " + CreateFailure(root / "store/taken/d.txt"));
  settings.AllowReplace = "no";
  // Two missing levels: only the last would be made, so the directory fails quietly and the file fails.
  EXPECT_EQ(Failure("one\\two", "a.txt", "x"), "EFCreateError: " + CreateFailure(root / "store/one\\two\\a.txt"));
  EXPECT_FALSE(std::filesystem::exists(root / "store/one"));
  // An empty name makes the target the directory itself.
  EXPECT_EQ(Failure("", "", "x"), "EFCreateError: " + CreateFailure(root / "store//"));
  EXPECT_EQ(ListDir(root / "store"), "taken");
  EXPECT_EQ(ListDir(root / "store/taken"), "d.txt");
}

// "store", "x\" and "a.txt" are joined with nothing in between, so the file lands in "storex",
// beside the configured root and not below it.
TEST_F(StoreTest, DirRootIsJoinedAsWritten) {
  settings.DirRoot = Win(root / "store");  // no separator at the end
  EXPECT_EQ(Upload("x", "a.txt", "sib"), "");
  EXPECT_EQ(ReadFile(root / "storex/a.txt"), "sib");
}

TEST_F(StoreTest, MalformedBodiesStoreNothing) {
  // The cut at 170 is the hardest case: the headers and all of HELLO have been read before the
  // body proves malformed, and still not even the "photos" directory may remain.
  const std::string body = Form("photos", "cat.jpg", "HELLO");
  for (const std::string& text :
       {std::string(), body.substr(0, 40), body.substr(0, 58), body.substr(0, 150), body.substr(0, 170)}) {
    EXPECT_EQ(UploadBody(text), kMalformed) << text.size();
  }
  EXPECT_EQ(ListDir(root / "store"), "");
}

TEST_F(StoreTest, NoFilenameParameterIsAnEmptyName) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"dir\"\r\n\r\nd\r\n--b\r\n"
      "Content-Disposition: form-data; name=\"file\"\r\n\r\nxyz\r\n--b--\r\n";
  settings.Extensions = "jpg";
  EXPECT_EQ(UploadBody(body), "Type de fichier non autoris\xE9 ! (\?\?\?)");
  EXPECT_EQ(state.FileName, "");
  EXPECT_EQ(state.TargetDir, "d\\");
}

// A full disk: the store fails with the write failure, the old file keeps its bytes and no temporary file
// remains.
TEST_F(StoreTest, WriteFailureLeavesTheOldFileWholeAndNoPartialFile) {
  WriteFile(root / "store/big.bin", "old contents");
  // Replacing must be allowed here, because otherwise the taken name would be the answer and would
  // hide the write failure. The old bytes survive only if the new content is not written straight
  // into the existing file.
  settings.AllowReplace = "yes";
#ifdef _WIN32
  env.FailCall(TEnvCall::Write, 1, ERROR_DISK_FULL);
#else
  env.FailCall(TEnvCall::Write, 1, ENOSPC);
#endif
  EXPECT_EQ(Failure("", "big.bin", std::string(200000, 'n')),
            "EWriteError: Erreur d'\xE9"
            "criture dans le flux");
  EXPECT_EQ(ReadFile(root / "store/big.bin"), "old contents");
  EXPECT_EQ(ListDir(root / "store"), "big.bin");
}

}  // namespace
}  // namespace sitedrop
