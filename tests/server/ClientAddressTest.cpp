// The client behind trusted proxies, taken from X-Forwarded-For, and the per-client count of requests.
#include <gtest/gtest.h>

#include "ClientAddress.h"

namespace sitedropserver {
namespace {

// A text that does not parse fails the test but is left out of the result, so the remaining cases
// still run.
std::vector<TAddressRange> Ranges(const std::vector<std::string>& texts) {
  std::vector<TAddressRange> ranges;
  for (const std::string& text : texts) {
    std::optional<TAddressRange> range = ParseAddressRange(text);
    EXPECT_TRUE(range) << text;
    if (range) ranges.push_back(*range);
  }
  return ranges;
}

TEST(ClientAddress, ForwardedClientWalksFromTheRightPastTrustedProxies) {
  struct TCase {
    const char* name;
    std::string peer, forwardedFor;
    std::vector<std::string> trusted;
    std::string client;
  };
  const TCase cases[] = {
      {"no trusted proxy", "127.0.0.1", "203.0.113.7", {}, "127.0.0.1"},
      {"peer not trusted", "192.0.2.9", "203.0.113.7", {"127.0.0.1"}, "192.0.2.9"},
      {"one proxy", "127.0.0.1", "203.0.113.7", {"127.0.0.1"}, "203.0.113.7"},
      {"no header", "127.0.0.1", "", {"127.0.0.1"}, "127.0.0.1"},
      {"forged left part ignored", "127.0.0.1", "6.6.6.6, 203.0.113.7", {"127.0.0.1"}, "203.0.113.7"},
      {"chain of trusted proxies", "10.0.0.2", "203.0.113.7, 10.0.0.5, 10.0.0.3", {"10.0.0.0/8"}, "203.0.113.7"},
      {"every entry trusted", "10.0.0.2", "10.0.0.9, 10.0.0.5", {"10.0.0.0/8"}, "10.0.0.9"},
      {"malformed rightmost", "127.0.0.1", "203.0.113.7, unknown", {"127.0.0.1"}, "127.0.0.1"},
      {"malformed behind a trusted one", "10.0.0.2", "203.0.113.7, bogus, 10.0.0.5", {"10.0.0.0/8"}, "10.0.0.5"},
      {"empty entries skipped", "127.0.0.1", " ,203.0.113.7,, ", {"127.0.0.1"}, "203.0.113.7"},
      {"IPv4 with a port", "127.0.0.1", "203.0.113.7:4711", {"127.0.0.1"}, "203.0.113.7"},
      {"IPv6 compressed on output", "::1", "2001:DB8:0:0::1", {"::1"}, "2001:db8::1"},
      {"bracketed IPv6 with a port", "::1", "[2001:db8::1]:4711", {"::1"}, "2001:db8::1"},
      {"bracketed IPv4 refused", "::1", "[192.0.2.1]", {"::1"}, "::1"},
      {"IPv4-mapped peer is its IPv4 address", "::ffff:127.0.0.1", "203.0.113.7", {"127.0.0.1"}, "203.0.113.7"},
      {"IPv4-mapped entry shown as IPv4", "127.0.0.1", "::ffff:203.0.113.7", {"127.0.0.1"}, "203.0.113.7"},
      {"IPv6 network", "fd00::5", "2001:db8::7, fd00::1", {"fd00::/8"}, "2001:db8::7"},
      {"IPv4 range does not take IPv6", "::1", "203.0.113.7", {"0.0.0.0/0"}, "::1"},
      {"host bits of a range ignored", "10.9.9.9", "203.0.113.7", {"10.1.2.3/8"}, "203.0.113.7"},
      {"outside a /25", "192.168.1.200", "203.0.113.7", {"192.168.1.0/25"}, "192.168.1.200"},
      {"log forgery is no address", "127.0.0.1", "1.2.3.4\" - - [x] \"GET", {"127.0.0.1"}, "127.0.0.1"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(ForwardedClient(c.peer, c.forwardedFor, Ranges(c.trusted)), c.client) << c.name;
}

TEST(ClientAddress, RangesAndAddressesAreParsedStrictly) {
  for (const char* bad : {"", "localhost", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.4/33", "::1/129", "1.2.3.4/",
                          "1.2.3.4/-1", "1.2.3.4/ 8", "::1%lo", " 1.2.3.4"})
    EXPECT_FALSE(ParseAddressRange(bad)) << bad;
  EXPECT_TRUE(IsTrusted("192.0.2.1", Ranges({"0.0.0.0/0"})));
  EXPECT_TRUE(IsTrusted("2001:db8::1", Ranges({"::/0"})));
  // Text that is no address is trusted by no range, not even by the two that cover all of IPv4 and
  // IPv6.
  EXPECT_FALSE(IsTrusted("-", Ranges({"0.0.0.0/0", "::/0"})));
}

TEST(ClientAddress, TallyHoldsEachClientToTheLimit) {
  TClientTally tally;
  EXPECT_TRUE(tally.TryEnter("a", 2));
  EXPECT_TRUE(tally.TryEnter("a", 2));
  EXPECT_FALSE(tally.TryEnter("a", 2));
  EXPECT_TRUE(tally.TryEnter("b", 2));
  // The refused attempt must not have been counted: the count goes from 2 to 1 here and leaves
  // room for one more. Had it become 3, the next TryEnter would fail.
  tally.Leave("a");
  EXPECT_TRUE(tally.TryEnter("a", 2));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tally.TryEnter("c", 0));  // 0: no limit
}

}  // namespace
}  // namespace sitedropserver
