// The upload action over bodies that arrive in pieces: the answer and the stored bytes do not depend on
// how the body is cut, the decision waits for the body's end, and a refused or failed upload leaves
// nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/Exceptions.h"
#include "support/FaultEnv.h"
#include "support/Forms.h"
#include "support/MemoryWeb.h"
#include "support/SystemErrors.h"
#include "support/TempDir.h"
#include "upload/Unit1.h"

namespace sitedrop {
namespace {

using testing::Form;
using testing::kIoError;
using testing::ListDir;
using testing::RemoveAll;
using testing::ReadFile;
using testing::TTempDir;
using testing::Win;
using testing::WriteFile;
using testing::WriteSiteFiles;

const char kSuccess[] = "OK[/files/d/f.bin]\r\n";
const char kMalformedPage[] = "ERR[Formulaire mal form\xE9 !]\r\n";
const char kWriteErrorPage[] =
    "ERR[Erreur d&#39;\xE9"
    "criture dans le flux]\r\n";

std::string Page(const std::string& message) { return "ERR[" + message + "]\r\n"; }

// How a body reaches the action: the first held bytes, the rest in client reads of at most piece bytes
// (0: one read).
struct TDelivery {
  const char* name;
  size_t held;
  size_t piece;
};
const TDelivery kDeliveries[] = {
    {"held whole", std::string::npos, 0}, {"one read", 0, 0}, {"reads of 1", 0, 1}, {"reads of 7", 3, 7},
    {"reads of 4096", 100, 4096},
};

class StreamTest : public ::testing::Test {
 protected:
  StreamTest() {
    WriteSiteFiles(dir);
    Settings("Maxsize=1\n");
  }

  void Settings(const std::string& extra) {
    WriteFile(dir / "sitedrop.ini", "[up.example]\n" + extra + "Extensions=*\nDirRoot=" + dir / "store/" +
                                        "\nHttpRoot=/files/\nAllowReplace=no\nPageOk=" + dir / "ok.html" +
                                        "\nPageError=" + dir / "error.html\n");
  }

  // Runs the action on a fresh request for body, delivered as given.
  std::string Run(const std::string& body, TDelivery delivery, std::optional<size_t> announced = std::nullopt) {
    testing::TMemoryRequest request;
    testing::TMemoryResponse response;
    request.variables["HTTP_HOST"] = "up.example";
    request.variables["CONTENT_LENGTH"] = std::to_string(announced.value_or(body.size()));
    request.held = body.substr(0, delivery.held);
    for (size_t at = request.held.size(); at < body.size();) {
      const size_t n = delivery.piece == 0 ? body.size() - at : std::min(delivery.piece, body.size() - at);
      request.chunks.push_back(body.substr(at, n));
      at += n;
    }
    bool handled = true;
    TWebModule1 module(env, files);
    module.WebModule1WebActionItem1Action(nullptr, &request, &response, handled);
    readRequests = request.readRequests;
    return response.Content();
  }

  // The stored file, or nothing when none is there.
  std::optional<std::string> Stored() const {
    if (!std::filesystem::exists(dir / "store/d/f.bin")) return std::nullopt;
    return ReadFile(dir / "store/d/f.bin");
  }

  void Clean() {
    RemoveAll(dir / "store/d");
    env.ClearFailures();
  }

  TTempDir dir;
  TFaultEnv env{dir / "sitedrop.so"};
  TSiteFiles files{env};
  std::vector<int32_t> readRequests;
};

std::string Bytes(size_t count, uint32_t seed) {
  std::string bytes(count, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// A form whose first line is the given one and whose file part has the usual short delimiter.
std::string WithFirstLine(const std::string& line, const std::string& content) {
  const std::string body = Form("d", "f.bin", content);
  return line + body.substr(body.find("\r\n"));
}

TEST_F(StreamTest, EveryWayOfCuttingTheBodyGivesTheSameAnswerAndBytes) {
  const std::string lookAlikes = "a\r\n--XyZa\r\n--XyZ x\r\n--Xy\r\n-\r\n--XyZ-x\r\r\n\r\n--XyZ-";
  const std::string binary = std::string("\0\r\n--XyZ\xFF\x80\r\n", 12) + Bytes(1900, 7);
  const std::string xyz = Form("d", "f.bin", "xyz");
  struct TCase {
    const char* name;
    std::string body;
    std::string page;
    std::optional<std::string> stored;
  };
  const TCase cases[] = {
      {"the example", Form("d", "f.bin", "HELLO"), kSuccess, "HELLO"},
      {"look-alike delimiters in the content", Form("d", "f.bin", lookAlikes), kSuccess, lookAlikes},
      {"binary content", Form("d", "f.bin", binary), kSuccess, binary},
      {"content ending in CR", Form("d", "f.bin", "abc\r"), kSuccess, "abc\r"},
      {"a boundary holding a CR", Form("d", "f.bin", "x\r\n--a\rbc\r\n--a\r", "a\rb"), kSuccess,
       "x\r\n--a\rbc\r\n--a\r"},
      // The delimiter line --CR begins again at its own last byte: the search falls back and reads again.
      {"a delimiter line that overlaps itself", Form("d", "f.bin", "1\r\n--\r\n--\rx2\r\n--\r-x", "\r"), kSuccess,
       "1\r\n--\r\n--\rx2\r\n--\r-x"},
      {"empty content", Form("d", "f.bin", ""), kSuccess, ""},
      {"an epilogue", xyz + "epilogue\r\n--XyZ--\r\n", kSuccess, "xyz"},
      {"no final CR LF", xyz.substr(0, xyz.size() - 2), kSuccess, "xyz"},
      {"a further field after the file",
       xyz.substr(0, xyz.size() - 4) + "\r\nContent-Disposition: form-data; name=\"go\"\r\n\r\nSend\r\n--XyZ--\r\n",
       kSuccess, "xyz"},
      {"2047 bytes under Maxsize 1", Form("d", "f.bin", std::string(2047, 's')), kSuccess, std::string(2047, 's')},
      {"2048 bytes over Maxsize 1", Form("d", "f.bin", std::string(2048, 's')),
       Page("Taille de fichier (2 kb) sup\xE9rieure \xE0 1 kb !"), std::nullopt},
      {"far over, still counted to the end", Form("d", "f.bin", Bytes(9000, 3)),
       Page("Taille de fichier (8 kb) sup\xE9rieure \xE0 1 kb !"), std::nullopt},
      {"no closing delimiter", xyz.substr(0, xyz.size() - 9), kMalformedPage, std::nullopt},
      {"a delimiter line of 4096 bytes", Form("d", "f.bin", "xyz", std::string(4094, 'b')), kSuccess, "xyz"},
      {"a delimiter line of 4097 bytes", Form("d", "f.bin", "xyz", std::string(4095, 'b')), kMalformedPage,
       std::nullopt},
      {"a first line of 4097 bytes", WithFirstLine(std::string(4097, '-'), "xyz"), kMalformedPage, std::nullopt},
      {"a directory value over 64 KiB", Form(std::string(65537, 'v'), "f.bin", "xyz"), kMalformedPage, std::nullopt},
      {"a file header block over 64 KiB", Form("d", "f.bin", "xyz", "XyZ", std::string(65536, 't')), kMalformedPage,
       std::nullopt},
  };
  for (const auto& c : cases) {
    for (const TDelivery& delivery : kDeliveries) {
      if (delivery.piece == 1 && c.body.size() > 20000) continue;
      const std::string label = std::string(c.name) + ", " + delivery.name;
      EXPECT_EQ(Run(c.body, delivery), c.page) << label;
      EXPECT_EQ(Stored(), c.stored) << label;
      EXPECT_EQ(ListDir(dir / "store"), c.stored ? "d" : "") << label << ": a refusal leaves no directory";
      Clean();
    }
  }
}

TEST_F(StreamTest, TheBodyMayBeCutAnywhere) {
  const std::string body = Form("d", "f.bin", "HE\r\n--XyZ-LLO");
  for (size_t held = 0; held < body.size(); ++held) {
    EXPECT_EQ(Run(body, {"cut", held, 0}), kSuccess) << held;
    EXPECT_EQ(Stored(), "HE\r\n--XyZ-LLO") << held;
    Clean();
  }
}

TEST_F(StreamTest, ClientReadsAskForAtMost256KiBAndNoMoreThanIsMissing) {
  const std::string body = Form("d", "f.bin", Bytes(600 * 1024, 5));
  Settings("Maxsize=1000\n");
  EXPECT_EQ(Run(body, {"one chunk", 1000, 0}), kSuccess);
  const int32_t rest = static_cast<int32_t>(body.size() - 1000);
  EXPECT_EQ(readRequests, (std::vector<int32_t>{262144, 262144, rest - 2 * 262144}));
  EXPECT_EQ(Stored()->size(), 600u * 1024);
}

// The decision waits for the body's end: a body that stops short is an interrupted transfer whatever
// the part that arrived would have given.
TEST_F(StreamTest, AnInterruptedTransferWinsOverEverything) {
  WriteFile(dir / "store/taken.bin", "old");
  struct TCase {
    const char* name;
    std::string body;
    std::string settings;
    std::function<void()> arrange;
  };
  const TCase cases[] = {
      {"a sound upload", Form("d", "f.bin", "HELLO"), "", [] {}},
      {"a malformed form", "no form at all, but long enough", "", [] {}},
      {"a file that exists", Form("", "taken.bin", "new"), "", [] {}},
      {"an extension not allowed", Form("d", "f.exe", "x"), "Extensions=jpg\n", [] {}},
      {"over Maxsize", Form("d", "f.bin", std::string(5000, 'x')), "", [] {}},
      {"a write that fails", Form("d", "f.bin", "HELLO"), "", [this] { env.FailCall(TEnvCall::Write, 1, kIoError); }},
      {"a control byte in the name", Form("d", "f\x01.bin", "HELLO"), "", [] {}},
  };
  for (const auto& c : cases) {
    Settings(c.settings + "Maxsize=1\n");
    c.arrange();
    // Announced one byte longer than sent: the last read delivers nothing.
    EXPECT_EQ(Run(c.body, {"reads of 7", 3, 7}, c.body.size() + 1), Page("Transfert interrompu !")) << c.name;
    EXPECT_EQ(ListDir(dir / "store"), "taken.bin") << c.name;
    EXPECT_EQ(ReadFile(dir / "store/taken.bin"), "old") << c.name;
    Clean();
  }
}

// Each call of the file operations failing in turn: the answer names the failure and nothing is stored,
// not even the directory the upload made.
TEST_F(StreamTest, AFailureAtAnyFileOperationStoresNothing) {
  const std::string target = SystemPath(Win(dir / "store/") + "d\\f.bin");
  const std::string createFailure = Page(
      "Impossible de cr\xE9"
      "er le fichier " +
      target);
  struct TCase {
    const char* name;
    TEnvCall call;
    int nth;
    std::string page;
  };
  const TCase cases[] = {
      {"making the directory", TEnvCall::Mkdir, 1, createFailure},
      {"creating the file", TEnvCall::Create, 1, createFailure},
      {"the first write", TEnvCall::Write, 1, kWriteErrorPage},
      {"a later write", TEnvCall::Write, 2, kWriteErrorPage},
      {"flushing the file", TEnvCall::Flush, 1, kWriteErrorPage},
#ifdef _WIN32
      {"giving the file its name", TEnvCall::Rename, 1, createFailure},
#else
      {"giving the file its name", TEnvCall::Link, 1, createFailure},
#endif
#ifndef _WIN32
      {"flushing the new directory's entry", TEnvCall::DirFlush, 1, kWriteErrorPage},
      {"flushing the directory", TEnvCall::DirFlush, 2, kWriteErrorPage},
#endif
      // Settings file first, then the success template: read before the file is placed.
      {"reading the success template", TEnvCall::Open, 2,
       Page("Impossible d&#39;ouvrir le fichier " + SystemPath(dir / "ok.html"))},
  };
  const std::string content = Bytes(1500, 11);
  for (const auto& c : cases) {
    // Freshly written files are read on every request, so the calls come in a known order.
    Settings("Maxsize=1\n");
    WriteFile(dir / "ok.html", "OK[%TARGET%]");
    env.FailCall(c.call, c.nth, kIoError);
    EXPECT_EQ(Run(Form("d", "f.bin", content), {"reads of 700", 0, 700}), c.page) << c.name;
    EXPECT_EQ(ListDir(dir / "store"), "") << c.name;
    Clean();
    // The same upload once the failure is gone: nothing of the first one stands in its way.
    EXPECT_EQ(Run(Form("d", "f.bin", content), {"reads of 700", 0, 700}), kSuccess) << c.name;
    EXPECT_EQ(Stored(), content) << c.name;
    Clean();
  }
}

TEST_F(StreamTest, AFailedReplacementKeepsTheOldFile) {
  Settings("Maxsize=1\nAllowReplace=yes\n");
  std::filesystem::create_directory(dir / "store/d");
  WriteFile(dir / "store/d/f.bin", "old");
  for (const TEnvCall call : {TEnvCall::Create, TEnvCall::Write, TEnvCall::Flush, TEnvCall::Rename}) {
    env.FailCall(call, 1, kIoError);
    EXPECT_NE(Run(Form("d", "f.bin", "new"), kDeliveries[0]), kSuccess) << static_cast<int>(call);
    EXPECT_EQ(ListDir(dir / "store/d"), "f.bin") << static_cast<int>(call);
    EXPECT_EQ(Stored(), "old") << static_cast<int>(call);
    env.ClearFailures();
  }
}

// A durable upload flushes the file, its directory and, when it made that directory, the new entry in
// the parent; Durable=no none of them.
TEST_F(StreamTest, DurableNoSkipsEveryFlush) {
  const struct {
    const char* line;
    bool dirExists;
    int flushes;
    int dirFlushes;
  } cases[] = {{"", false, 1, 2},
               {"Durable=yes\n", false, 1, 2},
               {"", true, 1, 1},
               {"Durable=NO\n", false, 0, 0},
               {"Durable=no\n", true, 0, 0},
               {"Durable=off\n", false, 1, 2}};
  for (const auto& c : cases) {
    Settings(c.line);
    if (c.dirExists) std::filesystem::create_directory(dir / "store/d");
    const std::string label = std::string(c.line) + (c.dirExists ? " into a directory that was there" : "");
    const int flushes = env.Calls(TEnvCall::Flush);
    [[maybe_unused]] const int dirFlushes = env.Calls(TEnvCall::DirFlush);
    EXPECT_EQ(Run(Form("d", "f.bin", "HELLO"), kDeliveries[0]), kSuccess) << label;
    EXPECT_EQ(Stored(), "HELLO") << label;
    EXPECT_EQ(env.Calls(TEnvCall::Flush) - flushes, c.flushes) << label;
#ifndef _WIN32
    EXPECT_EQ(env.Calls(TEnvCall::DirFlush) - dirFlushes, c.dirFlushes) << label;
#endif
    Clean();
  }
}

// A directory value or file name with a control byte is refused as a file that cannot be created, before
// anything is made; the rules that come before creating still speak first.
TEST_F(StreamTest, ControlBytesInNamesAreRefusedBeforeAnythingIsMade) {
  const std::string store = Win(dir / "store/");
  struct TCase {
    std::string dir;
    std::string file;
    std::string content;
    std::string settings;
    std::string page;
  };
  auto refused = [&](const std::string& targetDir, const std::string& name) {
    return Page(
        "Impossible de cr\xE9"
        "er le fichier " +
        SystemPath(store + targetDir + name));
  };
  const TCase cases[] = {
      {"a\nb", "f.bin", "x", "", refused("a\nb\\", "f.bin")},
      {"\x01", "f.bin", "x", "", refused("\x01\\", "f.bin")},
      {"x\x7F", "f.bin", "x", "", refused("x\x7F\\", "f.bin")},
      {"d", "f\r.bin", "x", "", refused("d\\", "f\r.bin")},
      {"d", "\x1F", "x", "", refused("d\\", "\x1F")},
      {"a\tb", "f.bin", "x", "AllowReplace=yes\n", refused("a\tb\\", "f.bin")},
      {"\x02", "f.exe", "x", "Extensions=jpg\n", Page("Type de fichier non autoris\xE9 ! (exe)")},
      {"\x02", "f.bin", std::string(3000, 'x'), "", Page("Taille de fichier (2 kb) sup\xE9rieure \xE0 1 kb !")},
      // A zero byte ends the directory value and the name before anything else is looked at.
      {std::string("d\0\n", 3), std::string("f.bin\0\x01", 7), "x", "", kSuccess},
  };
  for (const auto& c : cases) {
    Settings(c.settings + "Maxsize=1\n");
    const int made = env.Calls(TEnvCall::Mkdir);
    const int created = env.Calls(TEnvCall::Create);
    const std::string label = "dir \"" + c.dir + "\" file \"" + c.file + "\"";
    EXPECT_EQ(Run(Form(c.dir, c.file, c.content), kDeliveries[3]), c.page) << label;
    if (c.page != kSuccess) {
      EXPECT_EQ(env.Calls(TEnvCall::Mkdir), made) << label;
      EXPECT_EQ(env.Calls(TEnvCall::Create), created) << label;
    }
    EXPECT_EQ(ListDir(dir / "store"), c.page == kSuccess ? "d" : "") << label;
    Clean();
  }
  // A form that sends the file first makes no directory of the file's first bytes.
  const std::string fileFirst = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.png\"\r\n\r\n" +
                                std::string("\x89PNG\r\n\x1A\n", 8) +
                                "\r\n--b\r\nContent-Disposition: form-data; "
                                "name=\"dir\"\r\n\r\nd\r\n--b--\r\n";
  EXPECT_NE(Run(fileFirst, kDeliveries[0]), kSuccess);
  EXPECT_EQ(ListDir(dir / "store"), "");
}

TEST_F(StreamTest, ADirectoryThatWasThereStaysAfterARefusal) {
  std::filesystem::create_directory(dir / "store/d");
  EXPECT_EQ(Run(Form("d", "f.bin", std::string(3000, 'x')), kDeliveries[1]),
            Page("Taille de fichier (2 kb) sup\xE9rieure \xE0 1 kb !"));
  EXPECT_EQ(Run(Form("d", "f.bin", "x"), kDeliveries[1], 1000), Page("Transfert interrompu !"));
  EXPECT_EQ(ListDir(dir / "store"), "d");
  EXPECT_EQ(ListDir(dir / "store/d"), "");
}

TEST_F(StreamTest, AnEditOfTheSettingsTakesEffectAtTheNextRequest) {
  EXPECT_EQ(Run(Form("d", "f.bin", "1"), kDeliveries[0]), kSuccess);
  Clean();
  WriteFile(dir / "sitedrop.ini", "[up.example]\n");  // PageError gone: no page for the error
  // Settled: a broken file is taken at its word once it is no longer being written.
  std::filesystem::last_write_time(dir / "sitedrop.ini",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_THROW(Run(Form("d", "f.bin", "2"), kDeliveries[0]), EFOpenError);
  Settings("Maxsize=1\nExtensions=txt\n");
  EXPECT_EQ(Run(Form("d", "f.bin", "3"), kDeliveries[0]), Page("Type de fichier non autoris\xE9 ! (bin)"));
  WriteFile(dir / "ok.html", "NEW[%TARGET%]");
  Settings("Maxsize=1\n");
  EXPECT_EQ(Run(Form("d", "f.bin", "4"), kDeliveries[0]), "NEW[/files/d/f.bin]\r\n");
}

}  // namespace
}  // namespace sitedrop
