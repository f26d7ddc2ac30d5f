/*
 * Turns the address text of a socket and of X-Forwarded-For into one binary form, matches it bit
 * by bit against the configured proxy ranges, and so picks the client of a request. Parsing folds
 * IPv4-mapped addresses into IPv4 first, so range checks and the formatted result see one form per
 * client. TConnection uses that result as the key of TClientTally, whose map is shared by
 * connections under its mutex: TryEnter comes before a request is served, and Leave once after
 * each successful entry.
 */
#include "ClientAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace sitedropserver {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  // Five digits are enough for any port; the value itself is not checked, since the callers drop
  // the port.
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An entry of X-Forwarded-For: a bare address, "[IPv6]", or either form with ":PORT".
std::optional<TIpAddress> ParseForwardedEntry(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = entry.substr(close + 1);
    // Only nothing or a colon with digits may follow the bracket.
    if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) return std::nullopt;
    std::optional<TIpAddress> address = ParseIpAddress(entry.substr(1, close - 1));
    if (!address || !address->V6) return std::nullopt;
    return address;
  }
  const size_t colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    // One colon: an IPv4 address with its port (an IPv6 address has at least two).
    if (!AllDigits(entry.substr(colon + 1))) return std::nullopt;
    std::optional<TIpAddress> address = ParseIpAddress(entry.substr(0, colon));
    if (!address || address->V6) return std::nullopt;
    return address;
  }
  // No colon, or two and more: the whole entry must be an address, so a port after IPv6 needs the
  // brackets.
  return ParseIpAddress(entry);
}

bool InRange(const TIpAddress& address, const TAddressRange& range) {
  if (address.V6 != range.Address.V6) return false;
  unsigned bits = range.Bits;
  // Compares byte by byte, the last one perhaps in part: for 12 bits the masks are 0xFF, then
  // 0xF0. With 0 bits the loop does not run, and every address of the same family matches.
  for (size_t i = 0; bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const uint8_t mask = static_cast<uint8_t>(0xFF00u >> take);
    if ((address.Bytes[i] & mask) != (range.Address.Bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool Trusted(const TIpAddress& address, const std::vector<TAddressRange>& trusted) {
  return std::any_of(trusted.begin(), trusted.end(),
                     [&](const TAddressRange& range) { return InRange(address, range); });
}

}  // namespace

std::optional<TIpAddress> ParseIpAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view need not be; 45 characters and the
  // NUL fill the buffer exactly.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buffer[46];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  TIpAddress address;
  if (inet_pton(AF_INET, buffer, address.Bytes.data()) == 1) return address;
  if (inet_pton(AF_INET6, buffer, address.Bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(address.Bytes.data(), kMapped, sizeof kMapped) == 0) {
    // The IPv4 part moves to the front and the rest is zeroed, giving the same bytes as the plain
    // IPv4 text would.
    std::memmove(address.Bytes.data(), address.Bytes.data() + 12, 4);
    std::fill(address.Bytes.begin() + 4, address.Bytes.end(), 0);
    return address;
  }
  address.V6 = true;
  return address;
}

std::string FormatIpAddress(const TIpAddress& address) {
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(address.V6 ? AF_INET6 : AF_INET, address.Bytes.data(), text, sizeof text)) return "-";
  return text;
}

std::optional<TAddressRange> ParseAddressRange(std::string_view text) {
  const size_t slash = text.find('/');
  std::optional<TIpAddress> address = ParseIpAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  // Taken after parsing, so a mapped address is held to the IPv4 limit of 32.
  const unsigned most = address->V6 ? 128 : 32;
  unsigned bits = most;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    // At most three digits keeps std::stoul from throwing on overflow; its input is known to be
    // all digits.
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    bits = static_cast<unsigned>(std::stoul(std::string(digits)));
    if (bits > most) return std::nullopt;
  }
  return TAddressRange{*address, bits};
}

bool IsTrusted(std::string_view address, const std::vector<TAddressRange>& trusted) {
  if (trusted.empty()) return false;
  std::optional<TIpAddress> parsed = ParseIpAddress(address);
  return parsed && Trusted(*parsed, trusted);
}

std::string ForwardedClient(std::string_view peer, std::string_view forwardedFor,
                            const std::vector<TAddressRange>& trusted) {
  if (!IsTrusted(peer, trusted)) return std::string(peer);
  std::optional<TIpAddress> client;
  // For "A, B, C" with C in a range and B in none, C is taken first, then B, and A is never looked
  // at.
  while (!forwardedFor.empty()) {
    const size_t comma = forwardedFor.rfind(',');
    const std::string_view entry =
        Trim(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
    // Shortened before the empty check, so that skipping an entry still moves the walk on.
    forwardedFor = comma == std::string_view::npos ? std::string_view() : forwardedFor.substr(0, comma);
    if (entry.empty()) continue;
    std::optional<TIpAddress> address = ParseForwardedEntry(entry);
    if (!address) break;  // what lies left of it cannot be vouched for
    client = address;
    if (!Trusted(*address, trusted)) break;
  }
  return client ? FormatIpAddress(*client) : std::string(peer);
}

bool TClientTally::TryEnter(const std::string& client, uint32_t limit) {
  std::lock_guard lock(mutex_);
  uint32_t& count = counts_[client];
  // A refusal leaves no zero entry behind: with a limit of at least 1, the count it meets was
  // already there. Without a limit the request is still counted, so Leave finds it.
  if (limit != 0 && count >= limit) return false;
  ++count;
  return true;
}

void TClientTally::Leave(const std::string& client) {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(client);
  // Dropping a client at zero keeps the map no larger than the number of clients with requests in
  // progress. An unknown client is ignored, so the unsigned count cannot wrap.
  if (found != counts_.end() && --found->second == 0) counts_.erase(found);
}

}  // namespace sitedropserver
