// The server's pure pieces: the text it takes apart and the command line.
#include <gtest/gtest.h>

#include "HttpText.h"
#include "Options.h"

namespace sitedropserver {
namespace {

// Hands fixed strings to the text helpers and fixed argument lists to ParseCommandLine, then
// compares what comes back. The table tests pair each input with its expected result, where
// std::nullopt means the input is refused, and print the input on failure so that the row can be
// found. The option tests parse a new argument list for each check, so nothing carries over from
// one call to the next. Command lines that must be refused are expected to throw EUsage instead of
// returning options.
TEST(HttpText, AnnouncedLengthOfAnExtensionsHeaderBlock) {
  // The name matches in either case and blanks around the number are dropped, so "content-length:
  // 12 " gives 12. A field named just "Content" must not be taken for the length. Repeated fields
  // count only when they agree: 5 and 5 give 5, while 5 and 6 give no length at all, as do a sign
  // or a trailing letter.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"Content-Type: text/html\r\nContent-Length: 177\r\nContent:\r\n\r\n", 177},
      {"content-length:  12 \r\n\r\n", 12},
      {"Content-Type: text/html\r\nContent:\r\n\r\n", std::nullopt},
      {"Content-Length: 5\r\nContent-Length: 5\r\n\r\n", 5},
      {"Content-Length: 5\r\nContent-Length: 6\r\n\r\n", std::nullopt},
      {"Content-Length: -5\r\n\r\n", std::nullopt},
      {"Content-Length: 5x\r\n\r\n", std::nullopt},
      {"\r\nContent-Length: 5\r\n\r\n", std::nullopt},  // after the empty line: body, not header
  };
  for (const auto& [block, length] : cases) EXPECT_EQ(AnnouncedLength(block), length) << block;
}

TEST(HttpText, StatusTextIsMadeSafeForTheStatusLine) {
  // CR and LF each turn into a space, which is why two spaces stand before "Set-Cookie": the text
  // can no longer begin a header line of its own. A bare "404" gains a space because the status
  // line needs one after the code even when the reason is empty. The literal is split after \xE9
  // since the following "e" would otherwise be read as another hex digit.
  const std::pair<const char*, const char*> cases[] = {
      {"200 OK", "200 OK"},
      {"500 Impossible de cr\xE9"
       "er\r\nSet-Cookie: x",
       "500 Impossible de cr\xE9"
       "er  Set-Cookie: x"},
      {"OK", "200 OK"},
      {"404", "404 "},
  };
  for (const auto& [given, safe] : cases) EXPECT_EQ(SafeStatusText(given), safe) << given;
}

TEST(HttpText, PercentDecodingRefusesBrokenEscapesAndZeroBytes) {
  // "%2e%2E" becomes "..", so a search for dot-dot segments has to run on the decoded path. The
  // plus sign stays a plus; it means a space only in form data.
  EXPECT_EQ(PercentDecode("/a%20b/%2e%2E+"), "/a b/..+");
  EXPECT_EQ(PercentDecode("/a%2"), std::nullopt);
  EXPECT_EQ(PercentDecode("/a%g0"), std::nullopt);
  // The escape is well formed, but a zero byte would end the path early wherever it is used as a C
  // string.
  EXPECT_EQ(PercentDecode("/a%00"), std::nullopt);
  // Only a whole segment of exactly two dots counts, also at the end without a slash. Dots inside
  // a name, three dots and an empty segment do not.
  EXPECT_TRUE(HasDotDotSegment("/a/../b"));
  EXPECT_TRUE(HasDotDotSegment("/.."));
  EXPECT_FALSE(HasDotDotSegment("/a..b/...//c"));
}

TEST(Options, DefaultsAndEveryOption) {
  TServerOptions defaults = ParseCommandLine({});
  EXPECT_EQ(defaults.ListenHost, "127.0.0.1");
  EXPECT_EQ(defaults.ListenPort, 8080);
  EXPECT_EQ(defaults.ReadAhead, 49152u);
  EXPECT_EQ(defaults.MaxBody, 30000000u);
  EXPECT_EQ(defaults.TimeoutSeconds, 120u);
  EXPECT_EQ(defaults.MaxConnections, 10000u);
  EXPECT_EQ(defaults.AccessLog, "-");
  EXPECT_TRUE(defaults.RequestBuffering);
  EXPECT_EQ(defaults.BodyBuffer, 1048576u);
  EXPECT_EQ(defaults.TempDir, DefaultTempDir());
  // "--io-threads 0" is refused in MistakesAreRefused, so this value comes only from leaving the
  // option out.
  EXPECT_EQ(defaults.IoThreads, 0u);  // one per core
  EXPECT_EQ(defaults.Workers, 32u);
  EXPECT_EQ(defaults.Queue, 1024u);
  // The default for workers depends on another option: it rises from 32 to 256 when request
  // buffering is off. An explicit number wins, as the 7 further down shows, where buffering is off
  // too.
  EXPECT_EQ(ParseCommandLine({"--request-buffering", "off"}).Workers, 256u);
  // Mixes "--name value" with "--name=value", since both forms must work for the same option. Zero
  // is a valid setting for the port, read-ahead, body buffer and queue.
  TServerOptions all = ParseCommandLine({"--listen",
                                         "0.0.0.0:0",
                                         "--root",
                                         "site",
                                         "--mount",
                                         "/upload/=a.so",
                                         "--mount=/b=b.so",
                                         "--read-ahead",
                                         "0",
                                         "--max-body=10",
                                         "--timeout",
                                         "5",
                                         "--max-connections",
                                         "3",
                                         "--access-log",
                                         "off",
                                         "--request-buffering",
                                         "off",
                                         "--body-buffer",
                                         "0",
                                         "--temp-dir",
                                         "/srv/tmp",
                                         "--io-threads",
                                         "2",
                                         "--workers=7",
                                         "--queue",
                                         "0"});
  EXPECT_EQ(all.ListenHost, "0.0.0.0");
  EXPECT_EQ(all.ListenPort, 0);
  EXPECT_EQ(all.Root, "site");
  ASSERT_EQ(all.Mounts.size(), 2u);
  // The slash at the end of "/upload/" is dropped, so a prefix has one stored form however it was
  // typed.
  EXPECT_EQ(all.Mounts[0].Prefix, "/upload");
  EXPECT_EQ(all.Mounts[0].Library, "a.so");
  EXPECT_EQ(all.Mounts[1].Prefix, "/b");
  EXPECT_EQ(all.ReadAhead, 0u);
  EXPECT_EQ(all.MaxBody, 10u);
  EXPECT_EQ(all.TimeoutSeconds, 5u);
  EXPECT_EQ(all.MaxConnections, 3u);
  EXPECT_EQ(all.AccessLog, "off");
  EXPECT_FALSE(all.RequestBuffering);
  EXPECT_EQ(all.BodyBuffer, 0u);
  EXPECT_EQ(all.TempDir, "/srv/tmp");
  EXPECT_EQ(all.IoThreads, 2u);
  EXPECT_EQ(all.Workers, 7u);
  EXPECT_EQ(all.Queue, 0u);
  // The brackets keep the colons of an IPv6 address apart from the one before the port, and are
  // not part of the stored host.
  EXPECT_EQ(ParseCommandLine({"--listen", "[::1]:80"}).ListenHost, "::1");
}

TEST(Options, HeaderTimeoutPerClientLimitAndErrorPages) {
  TServerOptions defaults = ParseCommandLine({});
  EXPECT_EQ(defaults.HeaderTimeoutSeconds, 30u);
  EXPECT_EQ(defaults.MaxConnectionsPerClient, 64u);
  EXPECT_TRUE(defaults.ErrorPages.empty());
  // In "--error-page=503=a=b.html" the first equals sign ends the option's name and the second
  // ends the status; the third belongs to the file name. The per-client limit accepts 0, whereas
  // the header timeout does not.
  TServerOptions set = ParseCommandLine({"--header-timeout", "2", "--max-connections-per-client=0", "--error-page",
                                         "413=/srv/too large.html", "--error-page=503=a=b.html"});
  EXPECT_EQ(set.HeaderTimeoutSeconds, 2u);
  EXPECT_EQ(set.MaxConnectionsPerClient, 0u);
  // An ASSERT, because the lines below index the list and must not run when it is shorter.
  ASSERT_EQ(set.ErrorPages.size(), 2u);
  EXPECT_EQ(set.ErrorPages[0].Status, 413u);
  EXPECT_EQ(set.ErrorPages[0].File, "/srv/too large.html");
  EXPECT_EQ(set.ErrorPages[1].Status, 503u);
  EXPECT_EQ(set.ErrorPages[1].File, "a=b.html");
}

TEST(Options, TrustedProxiesUntrustedPrefixesAndCharset) {
  TServerOptions defaults = ParseCommandLine({});
  EXPECT_TRUE(defaults.TrustedProxies.empty());
  EXPECT_TRUE(defaults.UntrustedPrefixes.empty());
  EXPECT_EQ(defaults.Charset, "");
  TServerOptions set = ParseCommandLine({"--trusted-proxy", "127.0.0.1", "--trusted-proxy=fd00::/8", "--untrusted",
                                         "/uploads/", "--untrusted=/", "--charset", "utf-8"});
  ASSERT_EQ(set.TrustedProxies.size(), 2u);
  // An address without a slash stands for itself alone, so it gets the full 32 bits of IPv4.
  EXPECT_EQ(set.TrustedProxies[0].Bits, 32u);
  EXPECT_EQ(set.TrustedProxies[1].Bits, 8u);
  EXPECT_TRUE(set.TrustedProxies[1].Address.V6);
  // The trailing slash is dropped here as it is for mounts, which leaves "/" with no characters.
  EXPECT_EQ(set.UntrustedPrefixes, (std::vector<std::string>{"/uploads", ""}));
  EXPECT_EQ(set.Charset, "utf-8");
}

TEST(HttpText, DatesInEachOfTheThreeForms) {
  const std::time_t sunday = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // The three forms are the usual one, the older one with a two-digit year (94 is 1994, 26 is
  // 2026) and that of asctime, which pads a one-digit day with a second space. The refused rows
  // each break one rule: another zone, text after the date, a missing pad or zero, a day the month
  // lacks, hour 24 or an unknown month. 29 February passes in 2024 but not in 2023, so leap years
  // are taken into account.
  const std::pair<const char*, std::optional<std::time_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", sunday},
      {"Sunday, 06-Nov-94 08:49:37 GMT", sunday},
      {"Sun Nov  6 08:49:37 1994", sunday},
      {"Thu, 01 Jan 2026 00:00:00 GMT", 1767225600},
      {"Thursday, 01-Jan-26 00:00:00 GMT", 1767225600},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT; length=12", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 29 Feb 2023 12:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& [text, when] : cases) EXPECT_EQ(ParseHttpDate(text), when) << text;
  // What the server writes, it reads back.
  EXPECT_EQ(ParseHttpDate(HttpDate(1798150000)), 1798150000);
}

TEST(Options, MistakesAreRefused) {
  // Each row holds one mistake, so the exception can have no other cause. Several lie just past a
  // bound: /33 for the 32 bits of IPv4, /129 for the 128 of IPv6, and 600 for an error page's
  // status. "--root" stands alone because its value is missing, and "stray" belongs to no option.
  const std::vector<std::vector<std::string>> cases = {
      {"--listen", "nowhere"},
      {"--listen", "h:70000"},
      {"--mount", "upload=a.so"},
      {"--mount", "/x"},
      {"--timeout", "0"},
      {"--max-body", "-1"},
      {"--max-connections", "x"},
      {"--request-buffering", "yes"},
      {"--body-buffer", "2000000000"},
      {"--temp-dir", ""},
      {"--header-timeout", "0"},
      {"--max-connections-per-client", "-1"},
      {"--workers", "0"},
      {"--io-threads", "0"},
      {"--queue", "x"},
      {"--error-page", "413"},
      {"--error-page", "413="},
      {"--error-page", "=x.html"},
      {"--error-page", "200=x.html"},
      {"--error-page", "600=x.html"},
      {"--error-page", "4x3=x.html"},
      {"--trusted-proxy", "localhost"},
      {"--trusted-proxy", "10.0.0.0/33"},
      {"--trusted-proxy", "::1/129"},
      {"--trusted-proxy", "10.0.0.0/"},
      {"--untrusted", "uploads"},
      {"--untrusted", "/up%20loads"},
      {"--charset", "utf-8\r\nSet-Cookie: x"},
      {"--charset", ""},
      {"--bogus", "1"},
      {"--root"},
      {"stray"},
  };
  for (const auto& args : cases) EXPECT_THROW(ParseCommandLine(args), EUsage) << args[0];
}

}  // namespace
}  // namespace sitedropserver
