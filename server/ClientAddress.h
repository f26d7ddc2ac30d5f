// The client a request comes from when trusted proxies pass it on in X-Forwarded-For, and the count of
// requests in progress per such client.
#ifndef SITEDROP_SERVER_CLIENTADDRESS_H
#define SITEDROP_SERVER_CLIENTADDRESS_H

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sitedropserver {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is held as the IPv4 address, so
// that a client of an IPv6 socket is the same client as over IPv4.
struct TIpAddress {
  bool V6 = false;
  std::array<uint8_t, 16> Bytes{};  // the first 4 for IPv4
};

// One --trusted-proxy: the addresses whose first Bits bits are those of Address.
struct TAddressRange {
  TIpAddress Address;
  unsigned Bits = 0;
};

// A bare address in its textual form ("192.0.2.1", "2001:db8::1"); nothing for anything else.
std::optional<TIpAddress> ParseIpAddress(std::string_view text);

// The address in its usual textual form (IPv6 compressed, lower case).
std::string FormatIpAddress(const TIpAddress& address);

// "ADDRESS" or "ADDRESS/BITS", IPv4 or IPv6; BITS at most 32 or 128, and an address without it stands for
// itself alone. Bits below the prefix may be set (10.1.2.3/8 is 10.0.0.0/8). Nothing when malformed.
std::optional<TAddressRange> ParseAddressRange(std::string_view text);

// True when address (textual, as the socket gives it) lies in one of the ranges.
bool IsTrusted(std::string_view address, const std::vector<TAddressRange>& trusted);

// The client of a request that came from peer (the socket's remote address, textual) with the given
// X-Forwarded-For value (several fields of that name joined with ", "; empty for none). When peer is not
// trusted, it is the client, whatever the header says. Otherwise the header's entries are taken from the
// right: each becomes the client, and the walk stops at the first that is not trusted. An entry that is
// no address (an address may carry a port, "192.0.2.1:4711" or "[2001:db8::1]:4711") ends the walk, and
// the client is the last address taken before it; empty entries are skipped. The result is peer itself
// when no entry was taken, else the address in FormatIpAddress's form. Pure; thread-safe.
std::string ForwardedClient(std::string_view peer, std::string_view forwardedFor,
                            const std::vector<TAddressRange>& trusted);

// How many requests are in progress per client address: the per-client limit of the requests that come
// through a trusted proxy, whose connections are not counted per client. Thread-safe. Not copyable.
class TClientTally {
 public:
  TClientTally() = default;
  TClientTally(const TClientTally&) = delete;
  TClientTally& operator=(const TClientTally&) = delete;

  // Counts one more request of client, unless limit of its requests are in progress (0: no limit).
  // Returns whether it was counted; a counted request must be given back with Leave.
  bool TryEnter(const std::string& client, uint32_t limit);
  void Leave(const std::string& client);

 private:
  std::mutex mutex_;
  std::map<std::string, uint32_t> counts_;
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_CLIENTADDRESS_H
