// The answer to a static request, without a socket: over a small site in a temporary directory.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "DescriptorBudget.h"
#include "HttpText.h"
#include "OpenFiles.h"
#include "StaticAnswer.h"
#include "support/TempDir.h"

namespace sitedropserver {
namespace {

using sitedrop::testing::TTempDir;
using sitedrop::testing::WriteFile;
using TBody = TStaticAnswer::TBody;

constexpr std::time_t kModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr long kModifiedNs = 0x1234;
// Passed to AnswerStatic as the current time, so the results do not depend on the clock of the
// machine. It lies well after kModified, which leaves room for dates that are later than the file
// yet not in the future.
constexpr std::time_t kNow = 1800000000;
// The tag is built from hexadecimal numbers: 1700000000 seconds is 6553f100, then come the 0x1234
// nanoseconds, and the size 10 is a. It therefore fits only files of 10 bytes that went through
// SetModified; a change of size, seconds or nanoseconds here must be carried into this text.
const std::string kTag = "\"6553f100.1234-a\"";  // of the 10-byte files
const std::string kDate = "Tue, 14 Nov 2023 22:13:20 GMT";

// Sets both the access and the modification time, down to the nanosecond, since the nanoseconds
// are part of the expected tag. The ASSERT needs a void function and leaves only this helper, so
// the calling test goes on after a failure.
void SetModified(const std::string& path) {
  const timespec times[2] = {{kModified, kModifiedNs}, {kModified, kModifiedNs}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A failing open(2) for the tests of passing failures: fails with failWith the next `failures` times.
int failures = 0;
int failWith = 0;
// Each planned failure uses up one count, and afterwards calls go through to the real open. Tests
// can thus read from what is left whether a file was opened: a count that did not fall means no
// call was made.
int FailingOpen(const char* path, int flags) {
  if (failures > 0) {
    --failures;
    errno = failWith;
    return -1;
  }
  return ::open(path, flags);
}

class StaticAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(root_ / "a.txt", "0123456789");
    WriteFile(root_ / "empty.txt", "");
    WriteFile(root_ / "pic.png", "png");
    // A name of three dots is an ordinary file name, unlike "." and "..", and must be served
    // although it begins with a dot. Its 10 bytes and fixed time give it the same tag as a.txt.
    WriteFile(root_ / "...", "0123456789");
    WriteFile(root_ / ".hidden", "x");
    std::filesystem::create_directories(root_ / "uploads/sub");
    WriteFile(root_ / "uploads/page.html", "<script>alert(1)</script>");
    WriteFile(root_ / "uploads/sub/index.html", "<p>sub</p>");
    std::filesystem::create_directories(root_ / "dir");
    WriteFile(root_ / "dir/index.html", "<p>dir</p>");
    std::filesystem::create_directories(root_ / "bare");
    // The link stands outside /uploads while its target lies inside, so the path of the request
    // alone does not show that the content is an uploaded one.
    std::filesystem::create_symlink(root_ / "uploads/page.html", root_ / "lure.html");
    // The other files keep the time of their creation, so kDate and kTag must not be expected of
    // them, not even of dir/index.html, which also has 10 bytes.
    for (const char* name : {"a.txt", "...", "empty.txt"}) SetModified(root_ / name);
    char real[PATH_MAX];
    // The temporary directory may itself be reached through a symbolic link. The root is resolved
    // first so that it can be compared with resolved file paths, as the check of answer.Path does.
    ASSERT_TRUE(realpath(root_.Path().c_str(), real));
    site_.RealRoot = real;
    site_.UntrustedPrefixes = {"/uploads"};
    // The counter is global and outlives a fixture, so a failure left over from one test would
    // otherwise reach the next.
    failures = 0;
  }

  // Builds a request with the same text as decoded and raw path, then lets fill change it, so fill
  // has the last word on every field. Without files, nothing is kept open between calls and each
  // answer comes from a fresh lookup.
  TStaticAnswer Answer(const std::string& path, const std::string& method = "GET",
                       std::function<void(TStaticRequest&)> fill = {}, TOpenFiles* files = nullptr) {
    TStaticRequest request;
    request.Method = method;
    request.Path = path;
    request.RawPath = path;
    if (fill) fill(request);
    return AnswerStatic(site_, request, kNow, files);
  }

  // The whole body of a file answer, as read from its open file.
  static std::string BodyOf(const TStaticAnswer& answer) {
    // The two texts in parentheses differ from all the contents the tests expect, so a missing
    // file or a failed read shows up as a plain mismatch. A read that returns fewer bytes than
    // Length gives a shorter body instead of one padded with zeros.
    if (!answer.File) return "(no file)";
    std::string body(static_cast<size_t>(answer.Length), '\0');
    const ssize_t n = answer.File->ReadAt(body.data(), body.size(), answer.Offset);
    return n < 0 ? "(read failed)" : body.substr(0, static_cast<size_t>(n));
  }

  TTempDir root_;
  TStaticSite site_;
};

TEST_F(StaticAnswerTest, AFileGetsItsTypeLengthAndValidators) {
  TStaticAnswer answer = Answer("/a.txt");
  EXPECT_EQ(answer.Status, 200u);
  // The whole text is compared, so this also fixes the order of the lines and rules out additional
  // ones.
  EXPECT_EQ(answer.Headers, "Content-Type: text/plain\r\nContent-Length: 10\r\nLast-Modified: " + kDate +
                                "\r\nETag: " + kTag + "\r\nAccept-Ranges: bytes\r\n");
  ASSERT_EQ(answer.Body, TBody::File);
  ASSERT_TRUE(answer.File);
  EXPECT_EQ(answer.Offset, 0u);
  EXPECT_EQ(answer.Length, 10u);
  EXPECT_EQ(answer.Path, site_.RealRoot + "/a.txt");

  TStaticAnswer head = Answer("/a.txt", "HEAD");
  EXPECT_EQ(head.Status, 200u);
  // HEAD must announce what GET would send, Content-Length: 10 included, though it carries no body
  // and holds no open file.
  EXPECT_EQ(head.Headers, answer.Headers);
  EXPECT_EQ(head.Body, TBody::None);
  EXPECT_FALSE(head.File);
}

TEST_F(StaticAnswerTest, RangesConditionalsAndNames) {
  struct TCase {
    const char* name;
    std::string path;
    std::string method;
    // An absent value means that the request has no such field, which differs from a field with
    // empty text.
    std::optional<std::string> range, ifRange, ifNoneMatch, ifModifiedSince;
    unsigned status;
    TBody body;
    // Compared only when the body is a file; in the other rows the zeros are not checked.
    uint64_t offset, length;
    std::string headerPart;  // a line the headers must hold; empty for none
  };
  // One second before the modification time, the smallest step these dates can express: the file
  // counts as changed since then.
  const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
  // This date is later than the file's, so a plain comparison would give 304. Being after kNow it
  // is not accepted as a condition, and the row expects 200.
  const std::string future = HttpDate(kNow + 60);
  const std::nullopt_t no = std::nullopt;
  // The files asked for with a range have 10 bytes, at 0 to 9, except the empty one. "bytes=-3"
  // starts at 10 - 3 = 7 and has length 3; "bytes=5-100" is cut at byte 9 and has length 5. A
  // well-formed range that selects nothing, such as "bytes=10-" or "bytes=-0", gives 416, while
  // one that is malformed, multiple or in another unit is ignored and gives the whole file with
  // 200. If-Range decides whether the range counts at all, and a weak tag does not satisfy it.
  const TCase cases[] = {
      {"closed range", "/a.txt", "GET", "bytes=2-4", no, no, no, 206, TBody::File, 2, 3,
       "Content-Range: bytes 2-4/10\r\n"},
      {"open range", "/a.txt", "GET", "bytes=7-", no, no, no, 206, TBody::File, 7, 3,
       "Content-Range: bytes 7-9/10\r\n"},
      {"suffix", "/a.txt", "GET", "bytes=-3", no, no, no, 206, TBody::File, 7, 3, "Content-Range: bytes 7-9/10\r\n"},
      {"suffix longer than the file", "/a.txt", "GET", "bytes=-30", no, no, no, 206, TBody::File, 0, 10,
       "Content-Range: bytes 0-9/10\r\n"},
      {"end past the file", "/a.txt", "GET", "bytes=5-100", no, no, no, 206, TBody::File, 5, 5,
       "Content-Length: 5\r\n"},
      {"last byte", "/a.txt", "GET", " BYTES = 9-9 ", no, no, no, 206, TBody::File, 9, 1,
       "Content-Range: bytes 9-9/10\r\n"},
      {"start at the end", "/a.txt", "GET", "bytes=10-", no, no, no, 416, TBody::Page, 0, 0,
       "Content-Range: bytes */10\r\n"},
      {"start far beyond", "/a.txt", "GET", "bytes=99999999999999999999999-", no, no, no, 416, TBody::Page, 0, 0,
       "Content-Range: bytes */10\r\n"},
      {"empty suffix", "/a.txt", "GET", "bytes=-0", no, no, no, 416, TBody::Page, 0, 0,
       "Content-Range: bytes */10\r\n"},
      {"several ranges ignored", "/a.txt", "GET", "bytes=0-1,3-4", no, no, no, 200, TBody::File, 0, 10,
       "Accept-Ranges: bytes\r\n"},
      {"two Range fields ignored", "/a.txt", "GET", "bytes=0-1, bytes=3-4", no, no, no, 200, TBody::File, 0, 10, ""},
      {"backwards range ignored", "/a.txt", "GET", "bytes=4-2", no, no, no, 200, TBody::File, 0, 10, ""},
      {"other unit ignored", "/a.txt", "GET", "items=0-1", no, no, no, 200, TBody::File, 0, 10, ""},
      {"junk ignored", "/a.txt", "GET", "bytes=1-x", no, no, no, 200, TBody::File, 0, 10, ""},
      {"bare dash ignored", "/a.txt", "GET", "bytes=-", no, no, no, 200, TBody::File, 0, 10, ""},
      {"range on HEAD ignored", "/a.txt", "HEAD", "bytes=2-4", no, no, no, 200, TBody::None, 0, 0,
       "Content-Length: 10\r\n"},
      {"range of an empty file ignored", "/empty.txt", "GET", "bytes=0-", no, no, no, 200, TBody::File, 0, 0,
       "Content-Length: 0\r\n"},
      {"matching tag", "/a.txt", "GET", no, no, kTag, no, 304, TBody::None, 0, 0, "ETag: " + kTag + "\r\n"},
      {"weak form of the tag", "/a.txt", "GET", no, no, "W/" + kTag, no, 304, TBody::None, 0, 0, ""},
      {"tag in a list", "/a.txt", "HEAD", no, no, "\"x,y\", " + kTag, no, 304, TBody::None, 0, 0, ""},
      {"any tag", "/a.txt", "GET", no, no, "*", no, 304, TBody::None, 0, 0, "Last-Modified: " + kDate + "\r\n"},
      {"other tag", "/a.txt", "GET", no, no, "\"other\"", no, 200, TBody::File, 0, 10, ""},
      {"tag wins over the date", "/a.txt", "GET", no, no, "\"other\"", kDate, 200, TBody::File, 0, 10, ""},
      {"304 before the range", "/a.txt", "GET", "bytes=0-1", no, kTag, no, 304, TBody::None, 0, 0, ""},
      {"same date", "/a.txt", "GET", no, no, no, kDate, 304, TBody::None, 0, 0, ""},
      {"later date", "/a.txt", "GET", no, no, no, HttpDate(kModified + 5), 304, TBody::None, 0, 0, ""},
      {"RFC 850 date", "/a.txt", "GET", no, no, no, "Tuesday, 14-Nov-23 22:13:20 GMT", 304, TBody::None, 0, 0, ""},
      {"earlier date", "/a.txt", "GET", no, no, no, before, 200, TBody::File, 0, 10, ""},
      {"date after now", "/a.txt", "GET", no, no, no, future, 200, TBody::File, 0, 10, ""},
      {"no date", "/a.txt", "GET", no, no, no, "yesterday", 200, TBody::File, 0, 10, ""},
      {"If-Range with the tag", "/a.txt", "GET", "bytes=2-4", kTag, no, no, 206, TBody::File, 2, 3, ""},
      {"If-Range with the date", "/a.txt", "GET", "bytes=2-4", kDate, no, no, 206, TBody::File, 2, 3, ""},
      {"If-Range with another tag", "/a.txt", "GET", "bytes=2-4", "\"other\"", no, no, 200, TBody::File, 0, 10, ""},
      {"If-Range weak tag", "/a.txt", "GET", "bytes=2-4", "W/" + kTag, no, no, 200, TBody::File, 0, 10, ""},
      {"If-Range other date", "/a.txt", "GET", "bytes=2-4", before, no, no, 200, TBody::File, 0, 10, ""},
      {"a name of dots", "/...", "GET", no, no, no, no, 200, TBody::File, 0, 10, "application/octet-stream"},
      {"a range of it", "/...", "GET", "bytes=0-0", no, no, no, 206, TBody::File, 0, 1, ""},
      {"hidden name", "/.hidden", "GET", no, no, no, no, 404, TBody::Page, 0, 0, ""},
      {"dot segment", "/./a.txt", "GET", no, no, no, no, 404, TBody::Page, 0, 0, ""},
      {"missing", "/nope.txt", "GET", no, no, no, no, 404, TBody::Page, 0, 0, ""},
      {"directory index", "/dir/", "GET", no, no, no, no, 200, TBody::File, 0, 10, "Content-Type: text/html\r\n"},
      {"directory without slash", "/dir", "GET", no, no, no, no, 301, TBody::Page, 0, 0, "Location: /dir/\r\n"},
      {"directory without index", "/bare/", "GET", no, no, no, no, 403, TBody::Page, 0, 0, ""},
      {"another method", "/a.txt", "DELETE", no, no, no, no, 405, TBody::Page, 0, 0, "Allow: GET, HEAD\r\n"},
      {"lower-case method", "/a.txt", "get", no, no, no, no, 405, TBody::Page, 0, 0, ""},
  };
  for (const TCase& c : cases) {
    TStaticAnswer answer = Answer(c.path, c.method, [&](TStaticRequest& r) {
      r.Range = c.range;
      r.IfRange = c.ifRange;
      r.IfNoneMatch = c.ifNoneMatch;
      r.IfModifiedSince = c.ifModifiedSince;
    });
    EXPECT_EQ(answer.Status, c.status) << c.name;
    EXPECT_EQ(answer.Body, c.body) << c.name;
    // Checked in both directions: a file body needs an open file, and the other kinds must not
    // hold a descriptor.
    EXPECT_EQ(bool(answer.File), c.body == TBody::File) << c.name;
    if (c.body == TBody::File) {
      EXPECT_EQ(answer.Offset, c.offset) << c.name;
      EXPECT_EQ(answer.Length, c.length) << c.name;
    }
    if (!c.headerPart.empty()) {
      EXPECT_NE(answer.Headers.find(c.headerPart), std::string::npos) << c.name << ": " << answer.Headers;
    }
    // A 304 carries just the two validators, with no type or length. All rows with this status ask
    // for a.txt, which is why one fixed text serves them.
    if (c.status == 304) {
      EXPECT_EQ(answer.Headers, "Last-Modified: " + kDate + "\r\nETag: " + kTag + "\r\n") << c.name;
    }
  }
}

TEST_F(StaticAnswerTest, UploadedContentIsSandboxedHoweverItIsReached) {
  // Searched for as one piece, so the two lines must follow each other in this order.
  const std::string lines = "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n";
  // Doubled slashes and the link are different spellings of a way into /uploads. A comparison of
  // the raw request path with the prefix would miss some of them.
  for (const char* path : {"/uploads/page.html", "//uploads/page.html", "/uploads//page.html", "/lure.html",
                           "/uploads/sub/", "/uploads"}) {
    TStaticAnswer answer = Answer(path);
    if (answer.Status == 301) continue;  // "/uploads": a redirect, no content
    EXPECT_EQ(answer.Status, 200u) << path;
    EXPECT_NE(answer.Headers.find(lines), std::string::npos) << path << ": " << answer.Headers;
  }
  EXPECT_EQ(Answer("/uploads").Status, 301u);
  // Also on 304, which refreshes what a cache holds.
  TStaticAnswer notModified = Answer("/uploads/page.html", "GET", [](TStaticRequest& r) { r.IfNoneMatch = "*"; });
  EXPECT_EQ(notModified.Status, 304u);
  EXPECT_NE(notModified.Headers.find(lines), std::string::npos);
  for (const char* path : {"/a.txt", "/dir/", "/uploadsx"})
    EXPECT_EQ(Answer(path).Headers.find("nosniff"), std::string::npos) << path;
  site_.UntrustedPrefixes = {""};  // the whole site
  EXPECT_NE(Answer("/a.txt").Headers.find(lines), std::string::npos);
}

TEST_F(StaticAnswerTest, CharsetGoesOnTextTypesOnly) {
  site_.Charset = "utf-8";
  // Position 0 demands that Content-Type is the first line; a missing line gives npos and fails as
  // well.
  EXPECT_EQ(Answer("/a.txt").Headers.find("Content-Type: text/plain; charset=utf-8\r\n"), 0u);
  EXPECT_EQ(Answer("/dir/").Headers.find("Content-Type: text/html; charset=utf-8\r\n"), 0u);
  // The line end directly after image/png shows that no charset was added, although the site has
  // one set.
  EXPECT_EQ(Answer("/pic.png").Headers.find("Content-Type: image/png\r\n"), 0u);
  // A partial answer takes the same type line as a whole one.
  EXPECT_EQ(Answer("/a.txt", "GET", [](TStaticRequest& r) { r.Range = "bytes=0-0"; })
                .Headers.find("Content-Type: text/plain; charset=utf-8\r\n"),
            0u);
}

TEST_F(StaticAnswerTest, RedirectsKeepTheQueryAndNeverNameAnotherHost) {
  TStaticAnswer answer = Answer("/dir", "GET", [](TStaticRequest& r) {
    // "%69" is an encoded "i", so the raw path names the same folder as Path. Location keeps this
    // encoding but must begin with a single slash: a browser would take "//d%69r/" as the name of
    // a host. The closing slash goes before the query, which gives "/d%69r/?a=1".
    r.RawPath = "//d%69r";
    r.Query = "a=1";
  });
  EXPECT_EQ(answer.Status, 301u);
  EXPECT_EQ(answer.Headers, "Location: /d%69r/?a=1\r\n");
  // Without a resolved root no file can be found, not even one that exists, and the answer is 404.
  site_.RealRoot.clear();
  EXPECT_EQ(Answer("/a.txt").Status, 404u);
}

TEST_F(StaticAnswerTest, PassingFailuresAreTriedOnceMoreThenAnswered503) {
  site_.Open = FailingOpen;
  struct TCase {
    const char* name;
    // The number of failures tells whether there was a second try. With one failure a second open
    // would succeed and give 200, so the 403 rows show that EIO and EACCES are final at once,
    // while "stale once" recovers on its second try.
    int error, failures;
    unsigned status;
  };
  const TCase cases[] = {
      {"stale once", ESTALE, 1, 200},       {"stale twice", ESTALE, 2, 503}, {"not connected twice", ENOTCONN, 2, 503},
      {"again twice", EAGAIN, 2, 503},      {"I/O error", EIO, 1, 403},      {"no permission", EACCES, 1, 403},
      {"gone since found", ENOENT, 1, 404},
  };
  for (const TCase& c : cases) {
    failWith = c.error;
    // Set anew for each row, so a count not used up by one row cannot disturb the next.
    failures = c.failures;
    TStaticAnswer answer = Answer("/a.txt");
    EXPECT_EQ(answer.Status, c.status) << c.name;
    EXPECT_EQ(answer.Body, c.status == 200 ? TBody::File : TBody::Page) << c.name;
    if (c.status == 503) {
      EXPECT_EQ(answer.Headers, "Retry-After: 1\r\n") << c.name;
      // Both planned failures were used, so there were two tries. A third would have succeeded and
      // turned the status into 200.
      EXPECT_EQ(failures, 0) << c.name << ": tried twice, not more";
    }
  }
}

// A file kept open is served only while the path asked for still names that very file: whatever replaced,
// changed, removed or redirected it is looked up anew, with every check of the lookup.
TEST_F(StaticAnswerTest, AKeptFileIsServedOnlyWhileItsPathStillNamesIt) {
  TOpenFiles files(nullptr, std::nullopt);
  std::filesystem::create_directories(root_ / "one");
  std::filesystem::create_directories(root_ / "two");
  // A directory that is not below the site's root, the target for the link that leads out of it.
  TTempDir outside;
  WriteFile(root_ / "one/f.txt", "one");
  WriteFile(root_ / "two/f.txt", "two");
  WriteFile(outside / "f.txt", "outside");
  std::filesystem::create_directory_symlink(root_ / "one", root_ / "link");
  auto get = [&](const std::string& path) { return Answer(path, "GET", {}, &files); };

  EXPECT_EQ(BodyOf(get("/a.txt")), "0123456789");
  // The first answer has put its file among the kept ones, which the next step relies on.
  EXPECT_EQ(files.Size(), 1u);
  // Kept: served although opening it again would fail now.
  site_.Open = FailingOpen;
  // EIO is not retried, so a single new open would give 403 and bring failures down to 0. Status
  // 200 with the count still at 1 shows that the kept file was used.
  failWith = EIO;
  failures = 1;
  EXPECT_EQ(get("/a.txt").Status, 200u);
  EXPECT_EQ(failures, 1) << "opened again";
  // FailingOpen stays in place for the rest of the test, and with the count at 0 it simply passes
  // calls on.
  failures = 0;

  struct TCase {
    const char* name;
    std::string path;
    // The changes act on the same site and are not undone, so the order of the rows matters: a.txt
    // is gone after "removed", and the folder "one" is moved away only after the link has been led
    // to "two".
    std::function<void()> change;
    unsigned status;
    std::string body;
  };
  const std::string root = root_.Path();
  const TCase cases[] = {
      {"replaced by a rename", "/a.txt",
       [&] {
         WriteFile(root_ / "a.new", "abcdefghij");
         SetModified(root_ / "a.new");  // even with the same size and time of change
         std::filesystem::rename(root_ / "a.new", root_ / "a.txt");
       },
       200, "abcdefghij"},
      {"rewritten in place", "/a.txt", [&] { WriteFile(root_ / "a.txt", "rewritten"); }, 200, "rewritten"},
      {"removed", "/a.txt", [&] { std::filesystem::remove(root_ / "a.txt"); }, 404, ""},
      {"a link led elsewhere", "/link/f.txt",
       [&] {
         std::filesystem::remove(root_ / "link");
         std::filesystem::create_directory_symlink(root_ / "two", root_ / "link");
       },
       200, "two"},
      {"a folder made a link out of the root", "/one/f.txt",
       [&] {
         // The path then resolves to an existing file outside the root, so the answer is 403 and
         // not 404.
         std::filesystem::rename(root_ / "one", root_ / "one.old");
         std::filesystem::create_directory_symlink(outside.Path(), root_ / "one");
       },
       403, ""},
      {"an index removed", "/dir/", [&] { std::filesystem::remove(root_ / "dir/index.html"); }, 403, ""},
  };
  for (const TCase& c : cases) {
    // One row removes a.txt, so it can be asked for only in the rows up to that one.
    if (std::filesystem::exists(root_ / "a.txt")) {
      EXPECT_EQ(get("/a.txt").Status, 200u) << c.name;
    }
    // Gets the file kept before the change. Without this request the next one would be a fresh
    // lookup in any case and would prove nothing about kept files.
    EXPECT_EQ(get(c.path).Status, 200u) << c.name << ": before";
    c.change();
    TStaticAnswer answer = get(c.path);
    EXPECT_EQ(answer.Status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(BodyOf(answer), c.body) << c.name;
      // This second call passes no kept files, so its headers come from the disk as it is now. An
      // old length, date or tag in the answer would show here.
      EXPECT_EQ(answer.Headers, Answer(c.path).Headers) << c.name << ": as when looked up anew";
    }
  }
}

TEST_F(StaticAnswerTest, KeptFilesAreFewTakeSpareDescriptorsAndCloseWhenUnused) {
  TDescriptorBudget budget;
  budget.Set(12, 0, 0);  // room for 6 connections, half of it for kept files
  TOpenFiles files(&budget, std::nullopt);
  for (int i = 0; i < 5; ++i) {
    WriteFile(root_ / ("f" + std::to_string(i)), "x");
    // All five requests succeed although only three files can be kept: a file that finds no place
    // is still served.
    EXPECT_EQ(Answer("/f" + std::to_string(i), "GET", {}, &files).Status, 200u);
  }
  EXPECT_EQ(files.Size(), 3u);
  EXPECT_FALSE(budget.TakeSpare()) << "each kept file holds a descriptor of the budget";
  EXPECT_TRUE(budget.TakeConnection()) << "and leaves connections their room";
  // Gives back what TakeConnection took, so that only the kept files hold descriptors before
  // Clear.
  budget.Give();
  files.Clear();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.TakeSpare()) << "given back";

  TOpenFiles many(nullptr, std::nullopt);
  // Four files more than the capacity, and no budget, so the bound comes from the capacity alone.
  for (size_t i = 0; i < TOpenFiles::kCapacity + 4; ++i) {
    WriteFile(root_ / ("g" + std::to_string(i)), "x");
    Answer("/g" + std::to_string(i), "GET", {}, &many);
  }
  EXPECT_EQ(many.Size(), TOpenFiles::kCapacity);
  // The time is passed in, so the test need not wait for files to grow idle. Just after use they
  // stay and the result is true; at kIdle later all are closed and the result is false, with
  // nothing left to sweep.
  EXPECT_TRUE(many.Sweep(TOpenFiles::TClock::now()));
  EXPECT_FALSE(many.Sweep(TOpenFiles::TClock::now() + TOpenFiles::kIdle));
  EXPECT_EQ(many.Size(), 0u);
}

TEST_F(StaticAnswerTest, SendToSendsARangeAndTellsAFullSocketAndAShrunkFile) {
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  std::optional<TStaticFile> file = TStaticFile::Open(root_ / "a.txt");
  ASSERT_TRUE(file);
  // Offset 3 and count 4 select the bytes 3 to 6 of "0123456789", that is "3456".
  TSendResult sent = file->SendTo(sockets[0], 3, 4);
  EXPECT_EQ(sent.Status, TSendResult::TStatus::Sent);
  EXPECT_EQ(sent.Count, 4u);
  char received[16] = {};
  EXPECT_EQ(read(sockets[1], received, sizeof received), 4);
  EXPECT_EQ(std::string(received, 4), "3456");
  // A non-blocking socket that takes no more: WouldBlock, never a wait.
  ASSERT_EQ(fcntl(sockets[0], F_SETFL, O_NONBLOCK), 0);
  // 4 MiB, meant to be more than the socket takes in while nobody reads the other end.
  const std::string big(4 << 20, 'x');
  WriteFile(root_ / "big.bin", big);
  std::optional<TStaticFile> bigFile = TStaticFile::Open(root_ / "big.bin");
  ASSERT_TRUE(bigFile);
  uint64_t offset = 0;
  TSendResult full;
  // One call may send only a part, so the loop goes on from the new offset until the status
  // changes. It relies on a new TSendResult having the status Sent, and the bound of 100 ends the
  // test even if the socket never fills.
  for (int i = 0; i < 100 && full.Status == TSendResult::TStatus::Sent; ++i) {
    full = bigFile->SendTo(sockets[0], offset, big.size() - offset);
    offset += full.Count;
  }
  EXPECT_EQ(full.Status, TSendResult::TStatus::WouldBlock);
  // The socket filled up before the end of the file, so the status was not reached by sending
  // everything.
  EXPECT_LT(offset, big.size());
  // A file cut short after it was opened: Ended at its new end.
  ASSERT_EQ(truncate((root_ / "a.txt").c_str(), 2), 0);
  // Offset 2 is exactly the new end of the file, so there is nothing to send. The other socket is
  // used because the first is still full and would answer WouldBlock.
  EXPECT_EQ(file->SendTo(sockets[1], 2, 5).Status, TSendResult::TStatus::Ended);
  close(sockets[0]);
  close(sockets[1]);
}

}  // namespace
}  // namespace sitedropserver
